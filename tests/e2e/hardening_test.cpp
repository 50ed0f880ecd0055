// What a library network's server and the batch must withstand: secrets kept out of what
// is printed, files replaced under a running server, links planted where files are written.
#include <gtest/gtest.h>

#include "catalogue_store.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace z39 {
namespace {

TEST(Secrets, APasswordInTheDatabaseUriIsNeverPrinted) {
    EXPECT_EQ(ks::ShownDb("postgresql://postgres:Sup3rSecret@db.example:5432/catalogue"),
              "postgresql://postgres:***@db.example:5432/catalogue");
    EXPECT_EQ(ks::ShownDb("postgres://u@host/db?password=Sup3rSecret&sslmode=require"),
              "postgres://u@host/db?password=***&sslmode=require");
    EXPECT_EQ(ks::ShownDb("postgresql:///catalogue"), "postgresql:///catalogue");
    EXPECT_EQ(ks::ShownDb("/var/lib/catalogue/a:b@c.db"), "/var/lib/catalogue/a:b@c.db");

    // The real server on a database it cannot reach: the error names the database without
    // the password, for serve and for init.
    for (const char* command : {"serve", "init"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> argv = {test::BinDir() + "/catalogue-server", command, "--db",
                                         "postgresql://postgres:Sup3rSecret@127.0.0.1:1/x"};
        if (std::string(command) == "serve") {
            argv.push_back("--port");
            argv.push_back(std::to_string(test::FreePortPair()));
        }
        test::ChildProcess server(argv, {}, "", true);
        server.WaitForOutput("cannot connect", 20000);
        EXPECT_EQ(server.output().find("Sup3rSecret"), std::string::npos) << server.output();
        EXPECT_NE(server.output().find("postgres:***@"), std::string::npos) << server.output();
    }
}

}  // namespace
}  // namespace z39

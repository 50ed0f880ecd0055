// What a library network's server and the batch must withstand: secrets kept out of what
// is printed, files replaced under a running server, links planted where files are written.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backends/http_client.h"
#include "backends/shared_catalogue.h"
#include "backends/tcp_client.h"
#include "catalogue_store.h"
#include "common/clock.h"
#include "common/file_util.h"
#include "common/gbk_text.h"
#include "common/unique_fd.h"
#include "demo_catalogue.h"
#include "support/catalogue_server_process.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/marc_builder.h"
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

// Searches the catalogue server at `address`:`port` by title (over HTTP with `http`), as
// the client does.
PageResult TitleSearch(int port, const std::string& title, const std::string& address = "127.0.0.1",
                       bool overHttp = false) {
    CurlHttpClient http;
    SteadyClock clock;
    SharedCatalogueBackend ks(
        http, [] { return std::make_unique<PosixTcpClient>(); }, clock);
    TargetProfile target;
    target.kind = TargetKind::kSharedCatalogue;
    target.slot = kSharedCatalogueSlot;
    target.entry.address = address;
    target.entry.port = std::to_string(port);
    SearchRequest request;
    request.rows = {{"", G("题名"), G(title)}};
    request.settings.KSIP = address;
    request.settings.KSPORT = target.entry.port;
    request.settings.KSUSEHTTP = overHttp ? 1 : 0;
    CancelToken cancel;
    return ks.Fetch(target, request, cancel);
}

TEST(ReplacedCatalogue, AFileMovedInIsServedAndAFileGoneIsAFailure) {
    test::CatalogueServerProcess server(100);
    ASSERT_TRUE(server.ok());
    PageResult before = TitleSearch(server.port(), ks::kPagingTitleWord);
    ASSERT_TRUE(before.ok()) << GbkToUtf8(before.reason);
    EXPECT_GT(before.total, 0);
    // A restore: another catalogue made beside it and moved over it with mv.
    test::TempDir dir;
    dir.Write("one.iso", test::MarcBuilder()
                             .Data("010", "  ", {{'a', "9787536692930"}})
                             .Data("200", "1 ", {{'a', "替换后的目录"}})
                             .Build());
    const std::string restored = FolderOf(server.dbPath()) + "/restored.db";
    test::ChildProcess import(
        {test::BinDir() + "/catalogue-server", "import", "--db", restored, dir.File("one.iso")});
    ASSERT_EQ(import.Wait(), 0);
    ASSERT_EQ(::rename(restored.c_str(), server.dbPath().c_str()), 0);
    for (int i = 0; i < 8; ++i) {  // whichever worker answers
        PageResult after = TitleSearch(server.port(), "替换后的目录");
        ASSERT_TRUE(after.ok()) << GbkToUtf8(after.reason);
        EXPECT_EQ(after.total, 1);
        EXPECT_EQ(TitleSearch(server.port(), ks::kPagingTitleWord).total, 0);
    }
    // Deleted: the search fails; nothing of the old catalogue comes back.
    ASSERT_EQ(::unlink(server.dbPath().c_str()), 0);
    PageResult gone = TitleSearch(server.port(), "替换后的目录");
    EXPECT_FALSE(gone.ok() && gone.total > 0);
    EXPECT_TRUE(gone.records.empty());
}

TEST(Ipv6, TheServerListensOnIpv6AndTheClientReachesItOverTcpAndHttp) {
    {
        // A machine without IPv6 on loopback (some containers) cannot run this.
        UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 loop{};
        loop.sin6_family = AF_INET6;
        loop.sin6_addr = in6addr_loopback;
        if (!probe.ok() ||
            ::bind(probe.get(), reinterpret_cast<sockaddr*>(&loop), sizeof loop) != 0)
            GTEST_SKIP() << "no IPv6 on loopback here";
    }
    test::CatalogueServerProcess server(100, "", {"--bind", "::1"});
    ASSERT_TRUE(server.ok());
    for (const char* address : {"::1", "[::1]"}) {
        for (bool http : {false, true}) {
            SCOPED_TRACE(std::string(address) + (http ? " http" : " tcp"));
            PageResult page = TitleSearch(server.port(), ks::kPagingTitleWord, address, http);
            ASSERT_TRUE(page.ok()) << GbkToUtf8(page.reason);
            EXPECT_GT(page.total, 0);
        }
    }
    // An IPv4 client does not reach a server bound to ::1 only.
    EXPECT_FALSE(TitleSearch(server.port(), ks::kPagingTitleWord).ok());
    // "::" takes both families.
    test::CatalogueServerProcess both(100, "127.0.0.1", {"--bind", "::"});
    ASSERT_TRUE(both.ok());
    EXPECT_TRUE(TitleSearch(both.port(), ks::kPagingTitleWord).ok());
    EXPECT_TRUE(TitleSearch(both.port(), ks::kPagingTitleWord, "::1").ok());
}

}  // namespace
}  // namespace z39

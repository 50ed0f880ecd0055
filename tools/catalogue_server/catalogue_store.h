#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "where_clause.h"

namespace ks {

// Where the catalogue's records live. Two engines answer byte for byte alike: SQLite in one
// file (the embedded default) and PostgreSQL (a library network's shared server). Errors
// are std::runtime_error.
class CatalogueStore {
  public:
    virtual ~CatalogueStore() = default;

    virtual void Begin() = 0;
    virtual void Commit() = 0;
    // Adds a record with its search keys; returns its id.
    virtual int64_t Insert(const std::string& record, const std::string& isbn,
                           const std::string& name, const std::string& namepy) = 0;

    struct Hit {
        int64_t id;
        std::string record;
    };
    struct Page {
        int64_t total = 0;
        std::vector<Hit> hits;
    };
    // Records matching the clause in id order, from 1-based `start`, at most `count`;
    // the total only when asked for. A count of zero or less returns no records.
    virtual Page Search(const WhereClause& clause, int64_t start, int64_t count,
                        bool withTotal) = 0;

    // Records matching the clause in id order whose id is above `afterId`, at most `count`:
    // the page that follows a page ending at `afterId`, found through the index instead of
    // counted out from the first match.
    virtual Page SearchAfter(const WhereClause& clause, int64_t afterId, int64_t count) = 0;

    // The next search gives up with WorkLimitReached rather than take more than about
    // `steps` of the engine's steps in all (or wait for a lock); set again for each search,
    // 0 lifts the limit. False when the engine cannot be limited so: its searches then
    // always run whole.
    virtual bool LimitWork(int64_t steps) { return steps == 0; }

    // The engine's plan of the page query, one line of text per row.
    virtual std::vector<std::string> Explain(const WhereClause& clause) = 0;

    virtual int64_t Count() = 0;

    // Every record gone, ids starting again (a demo catalogue made anew).
    virtual void RemoveAll() = 0;
};

// A search stopped at the limit LimitWork set; it did not fail and may be run again whole.
struct WorkLimitReached : std::runtime_error {
    WorkLimitReached() : std::runtime_error("work limit reached") {}
};

// True for a "postgresql://" or "postgres://" URI.
bool IsPostgresUri(const std::string& db);

// `db` as it may be shown (start-up line, errors, the journal): a password in the URI
// ("postgresql://user:secret@host/db", "...?password=secret") reads "***".
std::string ShownDb(const std::string& db);

// A file path opens SQLite, a PostgreSQL URI the PostgreSQL store. `create` makes the
// schema (and the file) when missing; without it SQLite opens read-only.
std::unique_ptr<CatalogueStore> OpenCatalogue(const std::string& db, bool create);

}  // namespace ks

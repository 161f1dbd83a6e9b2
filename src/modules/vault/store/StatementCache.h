// The prepared statements of a vault connection that no recordset uses at the moment, kept by
// their SQL text so that the same query is not parsed again for every request. A statement is
// used by one recordset (one thread) at a time: Take hands it out, Give takes it back reset and
// without its bound values. The cache belongs to one database object and follows its
// connection: Open names the connection just opened, Close finalizes what is kept, and a
// statement given back that is not of the open connection is finalized at once (the library
// ends a closed connection when the last of its statements is gone).
#pragma once

#include <map>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace vault {

class StatementCache {
public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache();

    void Open(sqlite3* db);
    void Close();
    // A kept statement of that text on the connection, or a new one prepared on it (null when
    // it does not prepare).
    sqlite3_stmt* Take(sqlite3* db, const std::string& sql);
    // Takes back a statement handed out by Take.
    void Give(sqlite3_stmt* statement);

private:
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::multimap<std::string, sqlite3_stmt*> idle_;
};

}  // namespace vault

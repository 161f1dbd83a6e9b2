/*
 * Stores, fetches and lists cached text keyed by application id and service key in one SQLite
 * database under the data folder. Every public call goes through Run. Run opens the database,
 * creating its folder, table and write-ahead journal on first use, then prepares one statement,
 * binds its parameters, steps through the rows and releases everything before returning, so no
 * connection is kept between calls. Busy and locked errors caused by other connections become
 * ERROR_LOCK_VIOLATION.
 */
#include "CacheStore.h"

#include <sqlite3.h>

#include <functional>
#include <memory>

#include "DataFiles.h"

namespace marl {
namespace {

// SQLite retries for up to ten seconds on a database locked by another connection before a step
// reports SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 10000;

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Turns the connection's last error into a Status. With no connection handle, sqlite3_open_v2
// could not even allocate one, hence "out of memory".
Status SqlFailure(sqlite3* db, const std::string& what) {
    const int code = db != nullptr ? sqlite3_errcode(db) : SQLITE_CANTOPEN;
    const HRESULT hr = code == SQLITE_BUSY || code == SQLITE_LOCKED
                           ? HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION)
                           : E_FAIL;
    return Status::Fail(hr, what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Status Open(Database& db) {
    std::string path;
    Status status = DataPath("cache.db", path);
    if (status.ok()) {
        status = MakeFolders(path.substr(0, path.rfind('/')));
    }
    if (!status.ok()) {
        return status;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    // The handle is taken into ownership even when opening fails, because SQLite can return a
    // connection that still has to be closed.
    db.reset(raw);
    if (rc != SQLITE_OK) {
        return SqlFailure(raw, "Cannot open the local cache");
    }
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // The primary key on (app_id, service_key) keeps at most one row per pair, which the upsert in
    // CacheSet relies on.
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS cache (app_id TEXT NOT NULL, service_key TEXT NOT NULL, "
        "data TEXT NOT NULL, PRIMARY KEY (app_id, service_key));";
    if (sqlite3_exec(raw, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return SqlFailure(raw, "Cannot prepare the local cache");
    }
    return Status::Ok();
}

Status Prepare(sqlite3* db, const char* sql, Statement& statement) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        return SqlFailure(db, "Cannot query the local cache");
    }
    statement.reset(raw);
    return Status::Ok();
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding outlives the caller's string,
    // and the explicit length keeps embedded NUL bytes.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text != nullptr
               ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)))
               : std::string();
}

// Opens the cache, prepares sql, lets bind fill in its parameters and hands each row to row.
Status Run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind,
           const std::function<void(sqlite3_stmt*)>& row) {
    Database db;
    // Declared after db, so it is destroyed first: the statement is finalized before its
    // connection is closed.
    Statement statement;
    Status status = Open(db);
    if (status.ok()) {
        status = Prepare(db.get(), sql, statement);
    }
    if (!status.ok()) {
        return status;
    }
    bind(statement.get());
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        row(statement.get());
    }
    // Any end other than SQLITE_DONE, such as a busy timeout partway through, becomes a failure
    // even if some rows were already passed to row.
    if (rc != SQLITE_DONE) {
        return SqlFailure(db.get(), "Cannot use the local cache");
    }
    return Status::Ok();
}

}  // namespace

Status CacheGet(const std::string& appId, const std::string& serviceKey,
                std::optional<std::string>& data) {
    // Cleared first, so a pair with no row leaves nullopt; the primary key allows at most one row
    // to assign data.
    data.reset();
    const Status valid = ValidateAppId(appId);
    if (!valid.ok()) {
        return valid;
    }
    return Run(
        "SELECT data FROM cache WHERE app_id = ?1 AND service_key = ?2",
        [&](sqlite3_stmt* s) {
            BindText(s, 1, appId);
            BindText(s, 2, serviceKey);
        },
        [&](sqlite3_stmt* s) { data = ColumnText(s, 0); });
}

Status CacheSet(const std::string& appId, const std::string& serviceKey, const std::string& data) {
    const Status valid = ValidateAppId(appId);
    if (!valid.ok()) {
        return valid;
    }
    // Upsert: a new pair inserts a row, and an existing pair only has its data replaced.
    return Run(
        "INSERT INTO cache (app_id, service_key, data) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (app_id, service_key) DO UPDATE SET data = excluded.data",
        [&](sqlite3_stmt* s) {
            BindText(s, 1, appId);
            BindText(s, 2, serviceKey);
            BindText(s, 3, data);
        },
        [](sqlite3_stmt*) {});
}

Status CacheList(std::vector<CacheEntry>& entries) {
    entries.clear();
    return Run(
        "SELECT app_id, service_key, data FROM cache ORDER BY app_id, service_key",
        [](sqlite3_stmt*) {},
        [&](sqlite3_stmt* s) {
            entries.push_back({ColumnText(s, 0), ColumnText(s, 1), ColumnText(s, 2)});
        });
}

}  // namespace marl

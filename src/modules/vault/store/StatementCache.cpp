#include "modules/vault/store/StatementCache.h"

#include <sqlite3.h>

namespace vault {
namespace {

// Requests of one kind run at once on a few bus threads; more copies of a text are not kept.
constexpr size_t kMaxIdlePerText = 4;

}  // namespace

StatementCache::~StatementCache() {
    Close();
}

void StatementCache::Open(sqlite3* db) {
    Close();
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = db;
}

void StatementCache::Close() {
    std::multimap<std::string, sqlite3_stmt*> idle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        db_ = nullptr;
        idle.swap(idle_);
    }
    for (const auto& [sql, statement] : idle) {
        sqlite3_finalize(statement);
    }
}

sqlite3_stmt* StatementCache::Take(sqlite3* db, const std::string& sql) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (db != nullptr && db == db_) {
            if (auto found = idle_.find(sql); found != idle_.end()) {
                sqlite3_stmt* statement = found->second;
                idle_.erase(found);
                return statement;
            }
        }
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

void StatementCache::Give(sqlite3_stmt* statement) {
    if (statement == nullptr) {
        return;
    }
    // Resetting answers the error of the last step, which says nothing about the statement's
    // use for the next request.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (db_ != nullptr && sqlite3_db_handle(statement) == db_) {
            std::string sql = sqlite3_sql(statement);
            if (idle_.count(sql) < kMaxIdlePerText) {
                idle_.emplace(std::move(sql), statement);
                return;
            }
        }
    }
    sqlite3_finalize(statement);
}

}  // namespace vault

#include "modules/vault/store/KeyLookup.h"

#include <sqlite3.h>

#include <strings.h>

#include <functional>

#include "modules/vault/store/SqLiteDatabase.h"
#include "modules/vault/store/VaultSchema.h"

namespace vault {

namespace {

// Runs the statement and hands each row to the visitor (false stops); whether it ran to its end
// or was stopped by the visitor.
bool ForEachRow(sqlite3* db, const std::string& sql,
                const std::function<bool(sqlite3_stmt*)>& visit) {
    return EachRow(db, sql.c_str(), nullptr, visit) != kErrorStatement;
}

bool ReadNumber(sqlite3* db, const char* sql, sqlite3_int64& value) {
    bool read = false;
    return ForEachRow(db, sql,
                      [&](sqlite3_stmt* row) {
                          value = sqlite3_column_int64(row, 0);
                          read = true;
                          return false;
                      }) &&
           read;
}

bool SameName(const unsigned char* text, const char* name) {
    return text != nullptr && ::strcasecmp(reinterpret_cast<const char*>(text), name) == 0;
}

}  // namespace

DWORD AddKeyIndex(sqlite3* db, ULONGLONG roomBytes, std::string& cause) {
    cause.clear();
    sqlite3_int64 pages = 0;
    sqlite3_int64 pageSize = 0;
    if (!ReadNumber(db, "PRAGMA main.page_count;", pages) ||
        !ReadNumber(db, "PRAGMA main.page_size;", pageSize) || pageSize <= 0) {
        return kErrorStatement;
    }
    // The file may grow by the room and no more (the library fails the write past it); the sort
    // spills into temporary files past the page cache instead of holding every key in memory.
    const ULONGLONG limit = static_cast<ULONGLONG>(pages) + roomBytes / pageSize;
    const std::string settings =
        "PRAGMA main.max_page_count = " + std::to_string(limit) + "; PRAGMA temp_store = FILE;";
    if (sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return kErrorStatement;
    }
    const std::string index = "main." + QuoteIdentifier(kKeyIndex);
    const std::string make = "DROP INDEX IF EXISTS " + index + "; CREATE INDEX " + index + " ON " +
                             QuoteIdentifier(kContentTable) + " (" + QuoteIdentifier(kKeyColumn) +
                             ");";
    const int made = sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA temp_store = DEFAULT;", nullptr, nullptr, nullptr);
    if (made == SQLITE_FULL) {
        cause = "its Content table's key index takes more than the room left for it (" +
                std::to_string(roomBytes) + " bytes)";
        return kErrorNoRoomForIndex;
    }
    return made == SQLITE_OK ? 0 : kErrorStatement;
}

bool HoldsKeyIndex(sqlite3* db) {
    bool listed = false;
    const std::string list = "PRAGMA main.index_list(" + QuoteIdentifier(kContentTable) + ");";
    // Columns: seq, name, unique, origin, partial.
    if (!ForEachRow(db, list,
                    [&](sqlite3_stmt* row) {
                        if (SameName(sqlite3_column_text(row, 1), kKeyIndex)) {
                            listed = sqlite3_column_int(row, 4) == 0;
                            return false;
                        }
                        return true;
                    }) ||
        !listed) {
        return false;
    }
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(db, "main", kContentTable, kKeyColumn, nullptr, &collation,
                                      nullptr, nullptr, nullptr) != SQLITE_OK ||
        collation == nullptr) {
        return false;
    }
    // Columns: seqno, cid, name, desc, coll, key. One key column: Key, ascending, with the
    // column's collation (the rowid follows as a column that is not a key).
    int keys = 0;
    bool matches = true;
    const std::string info = "PRAGMA main.index_xinfo(" + QuoteIdentifier(kKeyIndex) + ");";
    if (!ForEachRow(db, info, [&](sqlite3_stmt* row) {
            if (sqlite3_column_int(row, 5) != 0) {
                ++keys;
                matches = matches && SameName(sqlite3_column_text(row, 2), kKeyColumn) &&
                          sqlite3_column_int(row, 3) == 0 &&
                          SameName(sqlite3_column_text(row, 4), collation);
            }
            return true;
        })) {
        return false;
    }
    return keys == 1 && matches;
}

std::string KeyLookupStatement(const std::string& table, const std::string& keyColumn,
                               const std::string& valueColumn, const char* index) {
    std::string sql = "SELECT " + QuoteIdentifier(valueColumn) + " FROM " + QuoteIdentifier(table);
    if (index != nullptr) {
        sql += " INDEXED BY " + QuoteIdentifier(index);
    }
    return sql + " WHERE " + QuoteIdentifier(keyColumn) + " = ?1";
}

}  // namespace vault

// How a vault's Content is looked up by key, whatever the file holds. The plan is the vault's
// own, not the file's: the install adds an index of its own on Content's Key (AddKeyIndex), and
// a reader names it in its look-up (INDEXED BY), so a file's own indexes and statistics never
// choose the plan (a statistics row claiming one value in a column of millions steers the
// library into a skip-scan; a file without an index on Key makes every look-up a scan). The
// index takes the column's own collation, so it serves the look-up's comparison exactly.
//
// A vault installed before the index existed is looked up as it was; the request's step budget
// (CSqLiteDatabase::StartRequestBudget) bounds what such a look-up costs.
#pragma once

#include <string>

#include <windows.h>

struct sqlite3;

namespace vault {

// The vault's own index on Content's Key.
inline constexpr char kKeyIndex[] = "zel_content_key";
// A file the index does not fit: refused (the number of a full disk: the room is the machine's).
inline constexpr DWORD kErrorNoRoomForIndex = ERROR_DISK_FULL;

// Makes the vault's index on the open read-write connection's Content table (an index of the
// file's of that name is dropped first), within roomBytes more of the file. The sort spills into
// temporary files past the connection's page cache rather than holding the whole index in
// memory. 0; 112 when it would take more than the room; 4313 when a statement fails (the
// progress check among the causes). cause says why for 112.
DWORD AddKeyIndex(sqlite3* db, ULONGLONG roomBytes, std::string& cause);

// Whether the connection's main database holds the vault's index as AddKeyIndex makes it: on
// Content, over Key alone with the column's collation, not partial.
bool HoldsKeyIndex(sqlite3* db);

// The look-up of the value column by the key column (bound as ?1), through the vault's index
// when given one.
std::string KeyLookupStatement(const std::string& table, const std::string& keyColumn,
                               const std::string& valueColumn, const char* index);

}  // namespace vault

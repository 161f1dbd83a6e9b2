// What a vault file may hold: the allow-list of its schema. A vault holds the Content and
// Resources tables the content server writes and the ContentRules table the vault adds, each
// with the plain text columns Key and Value, and the indexes the database makes for their keys
// or that are plain lists of those columns. Anything else (another table or column, a CHECK, a
// DEFAULT, a generated column, a virtual table, an index over an expression or with a WHERE, a
// view, a trigger) is stored SQL that the file would run in the reader's process, so such a file
// is refused before any statement reads one of its rows.
//
// The schema is judged from the text of its CREATE statements, parsed by a grammar that takes
// only the shapes above (nothing the grammar does not know passes), and from what the library
// reports of the objects it built from them (their columns, hidden or with a default, and the
// columns of their indexes). Neither evaluates a stored expression.
#pragma once

#include <string>

#include <windows.h>

struct sqlite3;

namespace vault {

// The vault's tables and their two columns, spelled once for the readers and the allow-list.
inline constexpr char kContentTable[] = "Content";
inline constexpr char kResourcesTable[] = "Resources";
inline constexpr char kContentRulesTable[] = "ContentRules";
inline constexpr char kKeyColumn[] = "Key";
inline constexpr char kValueColumn[] = "Value";

// A file whose schema is not a vault's: refused.
inline constexpr DWORD kErrorSchemaRefused = ERROR_INVALID_DATA;

// Checks the schema of the open connection's main database: 0 when it is a vault's; 13 with the
// first cause found; 4313 when the schema cannot be read (a damaged file, a wrong key).
DWORD CheckVaultSchema(sqlite3* db, std::string& cause);

}  // namespace vault

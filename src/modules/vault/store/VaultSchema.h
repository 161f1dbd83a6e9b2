// What a vault file may hold: the allow-list of its schema. A vault holds the Content and
// Resources tables the content server writes and the ContentRules table the vault adds, each
// with the columns Key and Value that store a text as it was given (no declared type, or a type
// of text affinity), with the constraints that evaluate nothing (PRIMARY KEY, UNIQUE, NOT NULL,
// the library's own collations); the indexes the database makes for their keys or that are
// plain lists of those columns; and the statistics tables ANALYZE makes, as the library makes
// them and no larger than a vault's. Anything else (another table or column, a numeric or BLOB
// type, a CHECK, a DEFAULT, a generated column, a virtual table, an index over an expression or
// with a WHERE, a collation the reader would have to supply, a view, a trigger) is stored SQL
// that the file would run in the reader's process or values it would convert, so such a file is
// refused before any statement reads one of its rows.
//
// The schema is judged from the text of its CREATE statements, parsed by a grammar that takes
// only the shapes above (nothing the grammar does not know passes), and from what the library
// reports of the objects it built from them (their columns, hidden or with a default, and the
// columns of their indexes). Neither evaluates a stored expression.
//
// The library reads and builds a connection's whole schema at its first statement, before any
// check could look at it: a connection that reads a file from outside is therefore opened under
// the bounds below (SetSchemaBounds) and they are lifted only once the file passed.
#pragma once

#include <functional>
#include <string>

#include <windows.h>

struct sqlite3;
struct sqlite3_stmt;

namespace vault {

// The vault's tables and their two columns, spelled once for the readers and the allow-list.
inline constexpr char kContentTable[] = "Content";
inline constexpr char kResourcesTable[] = "Resources";
inline constexpr char kContentRulesTable[] = "ContentRules";
inline constexpr char kKeyColumn[] = "Key";
inline constexpr char kValueColumn[] = "Value";

// A file whose schema is not a vault's: refused.
inline constexpr DWORD kErrorSchemaRefused = ERROR_INVALID_DATA;

// A vault's schema has three tables and an index or two: more objects, or a longer statement,
// is no vault (and bounds the work of judging one).
inline constexpr int kMaxSchemaObjects = 16;
inline constexpr int kMaxSchemaStatementBytes = 1024;
// The virtual machine steps a connection's statements may spend before its schema passed,
// counted by its progress handler. The library's reading of the schema rows takes a few steps a
// row and each of the check's statements a few dozen, so a vault's stays far below; a file of
// many schema rows is stopped here after the library built a few hundred of them.
inline constexpr int kSchemaCheckSteps = 2048;

// Sets the bounds a connection reads a file's schema under, before its first statement: no text
// (statement, name, value) longer than a vault's statement is read or parsed, so no stored
// statement costs more than the allow-list's bound, and a schema the library cannot build is
// left half-built instead of failing every statement, so the check reads the rows themselves and
// says why. The steps are bounded by the caller's progress handler (kSchemaCheckSteps).
void SetSchemaBounds(sqlite3* db);
// Sets what a connection to a file from outside runs of the file's own SQL, before its first
// statement: no triggers, no views, none of the schema's untrusted functions, defensive mode;
// and the schema bounds above.
void RestrictToFileFromOutside(sqlite3* db);
// Lifts the bounds once the schema passed: texts up to valueLimit bytes, and a schema that does
// not build fails statements again.
void LiftSchemaBounds(sqlite3* db, int valueLimit);

// Checks the schema of the open connection's main database: 0 when it is a vault's; 13 with the
// first cause found (a schema text past the connection's length limit among them); 4313 when the
// schema cannot be read (a damaged file, a wrong key, a statement the progress handler ended).
// It reads the schema's rows (as the library itself does) and nothing of any other table.
DWORD CheckVaultSchema(sqlite3* db, std::string& cause);

// Checks the rows of the statistics tables a vault's schema may hold, once its pages were shown
// sound (PageCheck.h): no more rows than a vault's statistics have, stepped through one by one
// (so the work stops one row past the bound), and the rows the library reads with the schema
// (sqlite_stat1) each read whole with no text longer than a vault's statement. 0, 13 with the
// cause, 4313 when a statement fails.
DWORD CheckStatisticsRows(sqlite3* db, std::string& cause);

// Runs the statement (with bound as its one parameter, unless null) and hands each row to the
// visitor, which answers false to stop there. 0 when it ran to its end; 13 when the visitor
// stopped it (a check refusing what it read); 4313 when the statement failed.
DWORD EachRow(sqlite3* db, const char* sql, const std::string* bound,
              const std::function<bool(sqlite3_stmt*)>& visit);

}  // namespace vault

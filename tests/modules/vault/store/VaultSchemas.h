// Vault files whose schema is not a vault's (each would run SQL of its own in the reader), and
// files of the shapes a vault may have, as the publishing tool writes them over the standard
// vault's rows. The store and the update tests run both tables.
//
// A hostile file that were not refused at once shows it cheaply: its stored expressions fail on
// the rows the file holds (quick_check then reports them), or build a text past the connection's
// length limit (the statement fails), so it answers something other than 13.
#pragma once

#include <string>
#include <vector>

#include "VaultFile.h"

namespace vaulttest {

struct SchemaCase {
    const char* name;
    vaultfile::Options options;
};

// Content made by the SQL instead of the tool, with its rows.
inline vaultfile::Options OwnContent(
    const std::string& create,
    const std::string& rows = "INSERT INTO Content (Key, Value) VALUES ('k', 'v');") {
    return {.omit = {"Content"}, .extraSql = create + rows};
}

// The rows of a table with checks, written with the checks off.
inline constexpr char kUncheckedRows[] =
    "PRAGMA ignore_check_constraints = ON;"
    "INSERT INTO Content (Key, Value) VALUES ('k', 'stored'), ('l', 'stored'), ('m', 'stored');";

// Schemas with stored expressions: checks, generated columns, defaults, indexes over
// expressions or with a WHERE.
inline std::vector<SchemaCase> SchemasWithExpressions() {
    return {
        {"CHECK on a column, false for the stored rows",
         OwnContent("CREATE TABLE Content (Key TEXT, Value TEXT CHECK (Value <> 'stored'));",
                    kUncheckedRows)},
        {"CHECK of the table, a 6 MB text per row",
         OwnContent("CREATE TABLE Content (Key TEXT, Value TEXT, "
                    "CHECK (length(hex(zeroblob(3000000))) < 0));",
                    kUncheckedRows)},
        {"CHECK of 600 MB on a table of three rows",
         {.extraSql = "PRAGMA ignore_check_constraints = ON;"
                      "CREATE TABLE Mem (n INTEGER CHECK (length(hex(zeroblob(300000000))) > 0));"
                      "INSERT INTO Mem VALUES (1), (2), (3);"}},
        {"virtual generated column",
         OwnContent("CREATE TABLE Content (Key TEXT, Raw TEXT, Value TEXT AS "
                    "(CASE WHEN length(hex(zeroblob(3000000))) > 0 THEN Raw END));",
                    "INSERT INTO Content (Key, Raw) VALUES ('k', 'v');")},
        {"stored generated column",
         OwnContent("CREATE TABLE Content (Key TEXT, Raw TEXT, "
                    "Value TEXT GENERATED ALWAYS AS (upper(Raw)) STORED);",
                    "INSERT INTO Content (Key, Raw) VALUES ('k', 'v');")},
        {"DEFAULT expression",
         OwnContent("CREATE TABLE Content (Key TEXT, Value TEXT DEFAULT (hex(zeroblob(16))));")},
        {"DEFAULT literal", OwnContent("CREATE TABLE Content (Key TEXT, Value TEXT DEFAULT 'x');")},
        {"expression index", {.extraSql = "CREATE INDEX Lowered ON Content (lower(Key));"}},
        {"partial index", {.extraSql = "CREATE INDEX Some ON Content (Key) WHERE Value > 'a';"}},
    };
}

// Schemas with objects or shapes no vault has.
inline std::vector<SchemaCase> SchemasWithOtherObjects() {
    std::string manyIndexes;
    for (int i = 0; i < 20; ++i) {
        manyIndexes += "CREATE INDEX Many" + std::to_string(i) + " ON Content (Key);";
    }
    return {
        // The build has no module a file could name, so the row is written as the library
        // would write it for one.
        {"virtual table",
         {.omit = {"Content"},
          .extraSql = "PRAGMA writable_schema = ON;"
                      "INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) VALUES "
                      "('table', 'Content', 'Content', 0, "
                      "'CREATE VIRTUAL TABLE Content USING fts5(Key, Value)');"}},
        {"trigger",
         {.extraSql = "CREATE TRIGGER Logged AFTER INSERT ON Content BEGIN "
                      "SELECT length(hex(zeroblob(3000000))); END;"}},
        {"view", {.extraSql = "CREATE VIEW Everything AS SELECT * FROM Content;"}},
        {"extra table", {.extraSql = "CREATE TABLE Extra (Key TEXT, Value TEXT);"}},
        {"extra column", OwnContent("CREATE TABLE Content (Key TEXT, Value TEXT, Extra TEXT);")},
        {"column of another type", OwnContent("CREATE TABLE Content (Key TEXT, Value BLOB);")},
        {"WITHOUT ROWID",
         OwnContent("CREATE TABLE Content (Key TEXT PRIMARY KEY, Value TEXT) WITHOUT ROWID;")},
        {"statistics table", {.extraSql = "CREATE INDEX ContentKey ON Content (Key); ANALYZE;"}},
        {"more objects than a vault has", {.extraSql = manyIndexes}},
    };
}

inline std::vector<SchemaCase> HostileSchemas() {
    std::vector<SchemaCase> all = SchemasWithExpressions();
    for (auto& schema : SchemasWithOtherObjects()) {
        all.push_back(std::move(schema));
    }
    return all;
}

// Schema rows written past the library (with writable_schema), each a statement the library
// would spend much memory and time to build, that the bounds of a schema's reading refuse before
// the library parses more of it than a vault's statement: four CHECK tables or four views, each
// holding a list of about `bytes` bytes, or `count` small views.
inline vaultfile::Options SchemaRowsOfLongChecks(size_t bytes) {
    std::string sql;
    for (int i = 0; i < 4; ++i) {
        sql += "CREATE TABLE h" + std::to_string(i) + " (Key TEXT, Value TEXT);";
    }
    return {.extraSql = sql +
                        "PRAGMA writable_schema = ON;"
                        "UPDATE sqlite_schema SET sql = 'CREATE TABLE ' || name || "
                        "' (Key TEXT, Value TEXT CHECK (Value IN (' || "
                        "replace(hex(zeroblob(" +
                        std::to_string(bytes / 2) +
                        ")), '00', '1,') || '1)))' WHERE name GLOB 'h[0-9]';"};
}

inline vaultfile::Options SchemaRowsOfLongViews(size_t bytes) {
    std::string sql;
    for (int i = 0; i < 4; ++i) {
        sql += "CREATE VIEW v" + std::to_string(i) + " AS SELECT 1;";
    }
    return {.extraSql = sql +
                        "PRAGMA writable_schema = ON;"
                        "UPDATE sqlite_schema SET sql = 'CREATE VIEW ' || name || "
                        "' AS SELECT 1 IN (' || replace(hex(zeroblob(" +
                        std::to_string(bytes / 2) +
                        ")), '00', '1,') || '1)' WHERE name GLOB 'v[0-9]';"};
}

inline vaultfile::Options ManySchemaRows(size_t count) {
    return {.extraSql =
                "PRAGMA writable_schema = ON;"
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                std::to_string(count) +
                ") INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) "
                "SELECT 'view', 'v' || i, 'v' || i, 0, 'CREATE VIEW v' || i || "
                "' AS SELECT 1 IN (' || replace(hex(zeroblob(200)), '00', '1,') || '1)' "
                "FROM c;"};
}

// Shapes a vault may have: the tool's own, its rules table, plain indexes of its columns, and
// other spellings of the same columns.
inline std::vector<SchemaCase> GoodSchemas() {
    vaultfile::Options rules = {
        .extraSql = "CREATE TABLE 'ContentRules' ('Key' TEXT,'Value' TEXT,PRIMARY KEY('Key'));"};
    return {
        {"the tool's", {}},
        {"with the rules table", rules},
        {"plain indexes",
         {.extraSql = "CREATE INDEX ContentKey ON Content (Key);"
                      "CREATE UNIQUE INDEX \"Resource Keys\" ON [Resources] (`Key` DESC, Value);"}},
        {"other spellings",
         OwnContent("CREATE TABLE content ('Key' TEXT PRIMARY KEY, \"VALUE\" TEXT NOT NULL, "
                    "UNIQUE (Key, Value));")},
    };
}

}  // namespace vaulttest

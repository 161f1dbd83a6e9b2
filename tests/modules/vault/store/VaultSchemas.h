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
        {"more objects than a vault has", {.extraSql = manyIndexes}},
    };
}

// The schema row of the object made as `made`, rewritten to `stored` (a shape the library
// would refuse to make, such as a collation it does not have, but reads from a file).
inline std::string StoredAs(const std::string& name, const std::string& stored) {
    return "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = '" + stored +
           "' WHERE name = '" + name + "'; PRAGMA writable_schema = OFF;";
}

// The statistics ANALYZE writes over the standard vault with an index of Content (two rows: the
// index's and Resources'), and `count` rows more.
inline std::string StatisticsRows(int count, const std::string& stat = "3 1") {
    std::string sql = "CREATE INDEX ContentKey ON Content (Key); ANALYZE;";
    for (int i = 0; i < count; ++i) {
        sql += "INSERT INTO sqlite_stat1 VALUES ('Content', 'Extra" + std::to_string(i) + "', '" +
               stat + "');";
    }
    return sql;
}

// The samples a build that keeps them writes for an index of Content: 24 rows in sqlite_stat4,
// beside ANALYZE's sqlite_stat1.
inline std::string SamplesOfAnIndex() {
    return "CREATE INDEX ContentKey ON Content (Key); ANALYZE; PRAGMA writable_schema = ON;"
           "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample);"
           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 24) "
           "INSERT INTO sqlite_stat4 SELECT 'Content', 'ContentKey', '1 1', '0 0', '0 0', "
           "X'0302176B' FROM c; PRAGMA writable_schema = OFF;";
}

// Columns whose type converts a text that reads as a number (or is no text type), collations
// the reader would have to supply, checks behind a constraint's name, and statistics tables of
// another shape or past a vault's size.
inline std::vector<SchemaCase> SchemasOfOtherTypesAndStatistics() {
    return {
        {"INTEGER key", OwnContent("CREATE TABLE Content (Key INTEGER, Value TEXT);")},
        {"NUMERIC value", OwnContent("CREATE TABLE Content (Key TEXT, Value NUMERIC);")},
        {"REAL value", OwnContent("CREATE TABLE Content (Key TEXT, Value DOUBLE PRECISION);")},
        {"STRING value (numeric affinity)",
         OwnContent("CREATE TABLE Content (Key TEXT, Value STRING);")},
        {"a text type with INT in it (integer affinity)",
         OwnContent("CREATE TABLE Content (Key TEXT, Value INTERNATIONAL TEXT);")},
        {"a type with a size that is no number",
         {.extraSql =
              StoredAs("Content", "CREATE TABLE Content (Key TEXT, Value VARCHAR(length(1)))")}},
        {"a DEFAULT after a type with a size",
         OwnContent("CREATE TABLE Content (Key TEXT, Value VARCHAR(10) DEFAULT(5));")},
        {"CHECK behind a constraint's name",
         OwnContent("CREATE TABLE Content (Key TEXT, Value TEXT CONSTRAINT c "
                    "CHECK (Value <> 'stored'));",
                    kUncheckedRows)},
        {"a column collation the library does not have",
         {.extraSql =
              StoredAs("Content", "CREATE TABLE Content (Key TEXT, Value TEXT COLLATE Klingon)")}},
        {"an index collation the library does not have",
         {.extraSql =
              "CREATE INDEX ContentKey ON Content (Key);" +
              StoredAs("ContentKey", "CREATE INDEX ContentKey ON Content (Key COLLATE Klingon)")}},
        {"statistics table of another shape",
         {.extraSql = "ANALYZE;" +
                      StoredAs("sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat TEXT)")}},
        {"an obsolete statistics table",
         {.extraSql = "PRAGMA writable_schema = ON;"
                      "CREATE TABLE sqlite_stat2(tbl,idx,sampleno,sample);"}},
        {"more statistics rows than a vault has (17)", {.extraSql = StatisticsRows(15)}},
        {"a statistics text longer than a schema's",
         {.extraSql = StatisticsRows(1, "3 1" + std::string(1100, ' '))}},
    };
}

// The root page of an object moved by an edit of its row: shared with another object, or past the
// end of the file (its writes would land in another object's pages); and an index that names a
// column again (each row's key that much longer).
inline std::vector<SchemaCase> SchemasWithBrokenStructure() {
    const auto rootOf = [](const std::string& name, const std::string& page) {
        return "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = " + page +
               " WHERE name = '" + name + "'; PRAGMA writable_schema = OFF;";
    };
    return {
        {"a table on another table's root page",
         {.extraSql =
              rootOf("Resources", "(SELECT rootpage FROM sqlite_schema WHERE name = 'Content')")}},
        {"an index on a table's root page",
         {.extraSql = "CREATE INDEX ContentKey ON Content (Key);" +
                      rootOf("ContentKey",
                             "(SELECT rootpage FROM sqlite_schema WHERE name = 'Resources')")}},
        {"a table past the end of the file", {.extraSql = rootOf("Resources", "99999")}},
        {"a table on the schema's own page", {.extraSql = rootOf("Resources", "1")}},
        {"an index naming a column twice",
         {.extraSql = "CREATE INDEX ContentTwice ON Content (Value, Key, Value);"}},
    };
}

inline std::vector<SchemaCase> HostileSchemas() {
    std::vector<SchemaCase> all = SchemasWithExpressions();
    for (auto& schema : SchemasWithBrokenStructure()) {
        all.push_back(std::move(schema));
    }
    for (auto& schema : SchemasWithOtherObjects()) {
        all.push_back(std::move(schema));
    }
    for (auto& schema : SchemasOfOtherTypesAndStatistics()) {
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
        {"untyped columns", OwnContent("CREATE TABLE Content (Key, Value);")},
        {"VARCHAR(255) and NVARCHAR",
         OwnContent("CREATE TABLE Content (Key VARCHAR(255) PRIMARY KEY, "
                    "Value NVARCHAR (4000, 2) NOT NULL);")},
        {"CLOB and a national character type",
         OwnContent("CREATE TABLE Content (Key NATIONAL VARYING CHARACTER(64) UNIQUE, "
                    "Value clob);")},
        {"built-in collations and named constraints",
         OwnContent("CREATE TABLE Content (Key TEXT CONSTRAINT k PRIMARY KEY COLLATE NOCASE, "
                    "Value TEXT COLLATE \"RTRIM\" NOT NULL, "
                    "CONSTRAINT u UNIQUE (Key COLLATE BINARY, Value DESC));")},
        {"an index with a built-in collation",
         {.extraSql = "CREATE INDEX ContentKey ON Content (Key COLLATE NOCASE DESC);"}},
        {"statistics of ANALYZE", {.extraSql = StatisticsRows(0)}},
        {"statistics at a vault's bound of rows (16)", {.extraSql = StatisticsRows(14)}},
        // Made as a build that keeps samples makes it; this build neither makes nor reads them.
        {"samples of ANALYZE",
         {.extraSql = "ANALYZE; PRAGMA writable_schema = ON;"
                      "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample);"
                      "INSERT INTO sqlite_stat4 VALUES ('Content', 'ContentKey', '1 1', '0 0', "
                      "'0 0', X'0302176B');"
                      "PRAGMA writable_schema = OFF;"}},
    };
}

}  // namespace vaulttest

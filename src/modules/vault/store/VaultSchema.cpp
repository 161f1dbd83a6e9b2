#include "modules/vault/store/VaultSchema.h"

#include <sqlite3.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "modules/vault/store/SqLiteRecordset.h"

namespace vault {

namespace {

// The vault's tables; every one has exactly the columns kColumns.
constexpr const char* kTables[] = {kContentTable, kResourcesTable, kContentRulesTable};
constexpr const char* kColumns[] = {kKeyColumn, kValueColumn};
constexpr size_t kMaxObjects = kMaxSchemaObjects;
constexpr size_t kMaxStatementBytes = kMaxSchemaStatementBytes;
// Names from the file are quoted in a cause only up to this length.
constexpr size_t kMaxNameInCause = 64;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool IsWordStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsWordPart(char c) {
    return IsWordStart(c) || (c >= '0' && c <= '9');
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

template <size_t N>
const char* FindName(const char* const (&names)[N], const std::string& name) {
    for (const char* known : names) {
        if (SameName(name, known)) {
            return known;
        }
    }
    return nullptr;
}

std::string Quoted(const std::string& name) {
    std::string shown =
        name.size() > kMaxNameInCause ? name.substr(0, kMaxNameInCause) + "..." : name;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = '?';
        }
    }
    return "'" + shown + "'";
}

struct Token {
    enum Kind { kWord, kName, kPunct } kind;
    std::string text;  // a quoted name without its quotes, its doubled quotes made single
};

// The statement's tokens: bare words, quoted names ("x", 'x', [x], `x`) and the punctuation ( ,
// ). Nothing else is taken (no comments, numbers, literals or operators): nullopt.
std::optional<std::vector<Token>> Tokenize(const std::string& sql) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (IsSpace(c)) {
            ++i;
        } else if (IsWordStart(c)) {
            const size_t start = i;
            while (i < sql.size() && IsWordPart(sql[i])) {
                ++i;
            }
            tokens.push_back({Token::kWord, sql.substr(start, i - start)});
        } else if (c == '"' || c == '\'' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            std::string name;
            ++i;
            for (;;) {
                if (i >= sql.size()) {
                    return std::nullopt;
                }
                if (sql[i] == close) {
                    if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
                        name += close;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                name += sql[i++];
            }
            tokens.push_back({Token::kName, name});
        } else if (c == '(' || c == ')' || c == ',') {
            tokens.push_back({Token::kPunct, std::string(1, c)});
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

// A recursive-descent reader over the tokens of one statement; every method answers whether
// the shape it names comes next (and takes it).
class Reader {
public:
    explicit Reader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    bool AtEnd() const { return next_ == tokens_.size(); }

    bool Word(const char* word) {
        if (!AtEnd() && tokens_[next_].kind == Token::kWord &&
            SameName(tokens_[next_].text, word)) {
            ++next_;
            return true;
        }
        return false;
    }

    bool Punct(char c) {
        if (!AtEnd() && tokens_[next_].kind == Token::kPunct && tokens_[next_].text[0] == c) {
            ++next_;
            return true;
        }
        return false;
    }

    // A name, bare or quoted.
    bool Name(std::string& name) {
        if (AtEnd() || tokens_[next_].kind == Token::kPunct) {
            return false;
        }
        name = tokens_[next_++].text;
        return true;
    }

    // One of the vault's columns: its name as the vault spells it.
    bool Column(const char*& column) {
        std::string name;
        if (!Name(name) || (column = FindName(kColumns, name)) == nullptr) {
            return false;
        }
        return true;
    }

    // "(" column [ASC|DESC] {"," column [ASC|DESC]} ")"
    bool ColumnList() {
        if (!Punct('(')) {
            return false;
        }
        do {
            const char* column = nullptr;
            if (!Column(column)) {
                return false;
            }
            (void)(Word("ASC") || Word("DESC"));
        } while (Punct(','));
        return Punct(')');
    }

private:
    std::vector<Token> tokens_;
    size_t next_ = 0;
};

// CREATE TABLE name "(" column-def {"," column-def} {"," table-constraint} ")", where a
// column-def is Key or Value, typed TEXT, with at most PRIMARY KEY [ASC|DESC], NOT NULL or
// UNIQUE, and a table-constraint is PRIMARY KEY or UNIQUE over a list of those columns. Each
// column once, both present. The table's name, or empty when the text has another shape.
std::string ReadTable(Reader reader) {
    std::string name;
    if (!reader.Word("CREATE") || !reader.Word("TABLE") || !reader.Name(name) ||
        !reader.Punct('(')) {
        return "";
    }
    std::set<std::string> columns;
    bool constraints = false;
    do {
        if (reader.Word("PRIMARY")) {
            if (!reader.Word("KEY") || !reader.ColumnList()) {
                return "";
            }
            constraints = true;
            continue;
        }
        if (reader.Word("UNIQUE")) {
            if (!reader.ColumnList()) {
                return "";
            }
            constraints = true;
            continue;
        }
        const char* column = nullptr;
        if (constraints || !reader.Column(column) || !columns.insert(column).second ||
            !reader.Word("TEXT")) {
            return "";
        }
        for (;;) {
            if (reader.Word("PRIMARY")) {
                if (!reader.Word("KEY")) {
                    return "";
                }
                (void)(reader.Word("ASC") || reader.Word("DESC"));
            } else if (reader.Word("NOT")) {
                if (!reader.Word("NULL")) {
                    return "";
                }
            } else if (!reader.Word("UNIQUE")) {
                break;
            }
        }
    } while (reader.Punct(','));
    if (!reader.Punct(')') || !reader.AtEnd() || columns.size() != std::size(kColumns)) {
        return "";
    }
    return name;
}

// CREATE [UNIQUE] INDEX name ON table "(" column [ASC|DESC] {"," …} ")": false for any other
// shape (an expression, a COLLATE, a WHERE).
bool ReadIndex(Reader reader, std::string& name, std::string& table) {
    if (!reader.Word("CREATE")) {
        return false;
    }
    (void)reader.Word("UNIQUE");
    return reader.Word("INDEX") && reader.Name(name) && reader.Word("ON") && reader.Name(table) &&
           reader.ColumnList() && reader.AtEnd();
}

// One row of sqlite_schema.
struct SchemaObject {
    std::string type;
    std::string name;
    std::string table;
    int64_t rootPage = 0;
    std::optional<std::string> sql;
};

std::optional<std::string> ColumnText(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return std::string(text != nullptr ? text : "",
                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// Runs the statement with one bound text and hands each row to the visitor, which answers
// false to refuse. 0, 13 when the visitor refused, 4313 when the statement failed.
template <typename Visit>
DWORD EachRow(sqlite3* db, const char* sql, const std::string* bound, Visit&& visit) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        return kErrorStatement;
    }
    if (bound != nullptr &&
        sqlite3_bind_text(statement, 1, bound->data(), static_cast<int>(bound->size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return kErrorStatement;
    }
    DWORD result = 0;
    int step = SQLITE_ROW;
    while (result == 0 && (step = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!visit(statement)) {
            result = kErrorSchemaRefused;
        }
    }
    sqlite3_finalize(statement);
    if (result == 0 && step != SQLITE_DONE) {
        result = kErrorStatement;
    }
    return result;
}

DWORD ReadSchema(sqlite3* db, std::vector<SchemaObject>& objects, std::string& cause) {
    const DWORD result = EachRow(
        db, "SELECT type, name, tbl_name, rootpage, sql FROM main.sqlite_schema", nullptr,
        [&](sqlite3_stmt* row) {
            if (objects.size() == kMaxObjects) {
                cause = "it holds more than " + std::to_string(kMaxObjects) + " schema objects";
                return false;
            }
            objects.push_back({ColumnText(row, 0).value_or(""), ColumnText(row, 1).value_or(""),
                               ColumnText(row, 2).value_or(""), sqlite3_column_int64(row, 3),
                               ColumnText(row, 4)});
            return true;
        });
    if (result == kErrorStatement && sqlite3_errcode(db) == SQLITE_TOOBIG) {
        // A text of the schema past the connection's limit: under the schema bounds, longer than
        // any statement of a vault's.
        cause = "its schema holds a text longer than the connection reads";
        return kErrorSchemaRefused;
    }
    return result;
}

// The object's type as a cause shows it: a type of the library's own as it is, any other text
// quoted.
std::string TypeShown(const std::string& type) {
    for (const char* known : {"table", "index", "view", "trigger"}) {
        if (type == known) {
            return type;
        }
    }
    return "object of type " + Quoted(type);
}

// The text check of one object: "" when it is one of the vault's, else the cause. Accepted
// tables and indexes are added to the sets (by the names the vault spells them with).
std::string JudgeObject(const SchemaObject& object, std::set<std::string>& tables,
                        std::set<std::string>& indexes) {
    const std::string what = TypeShown(object.type) + " " + Quoted(object.name);
    if (object.sql && object.sql->size() > kMaxStatementBytes) {
        return "the " + what + " has a longer statement than a vault's";
    }
    const auto tokens = object.sql ? Tokenize(*object.sql) : std::nullopt;
    if (object.type == "table") {
        const char* table = FindName(kTables, object.name);
        if (table == nullptr) {
            return "it holds the " + what + ", which is not one of a vault's";
        }
        if (!tokens || object.rootPage <= 0 || !SameName(ReadTable(Reader(*tokens)), table) ||
            !SameName(object.table, table)) {
            return "the " + what +
                   " is not made as a vault's (a table of the plain text columns Key and Value)";
        }
        if (!tables.insert(table).second) {
            return "the " + what + " is there twice";
        }
        return "";
    }
    if (object.type == "index") {
        const char* table = FindName(kTables, object.table);
        if (table == nullptr || object.rootPage <= 0) {
            return "the " + what + " is not on one of a vault's tables";
        }
        if (!object.sql) {
            // Made by the library for a PRIMARY KEY or UNIQUE of the table's text.
            if (!SameName(object.name.substr(0, 17 + object.table.size() + 1),
                          "sqlite_autoindex_" + object.table + "_")) {
                return "the " + what + " has no statement and is not one the library makes";
            }
        } else {
            std::string name;
            std::string on;
            if (!tokens || !ReadIndex(Reader(*tokens), name, on) || !SameName(name, object.name) ||
                !SameName(on, object.table)) {
                return "the " + what +
                       " is not a plain index of Key and Value (an expression, a collation or a "
                       "WHERE)";
            }
        }
        indexes.insert(object.name);
        return "";
    }
    return "it holds the " + what + ", which no vault holds";
}

// What the library built from the accepted texts: each table's columns are Key and Value, plain
// (not hidden, not generated, no default), its indexes are the accepted ones (every one of them:
// a row the library could not build left its object out), none partial, and each indexes only
// those columns.
DWORD CheckBuiltObjects(sqlite3* db, const std::set<std::string>& tables,
                        const std::set<std::string>& indexes, std::string& cause) {
    std::set<std::string> built;
    for (const std::string& table : tables) {
        int columns = 0;
        DWORD result = EachRow(
            db, "SELECT name, type, hidden, dflt_value IS NULL FROM pragma_table_xinfo(?1, 'main')",
            &table, [&](sqlite3_stmt* row) {
                ++columns;
                const std::string name = ColumnText(row, 0).value_or("");
                if (FindName(kColumns, name) == nullptr ||
                    !SameName(ColumnText(row, 1).value_or(""), "TEXT") ||
                    sqlite3_column_int(row, 2) != 0 || sqlite3_column_int(row, 3) != 1) {
                    cause = "the column " + Quoted(name) + " of the table " + Quoted(table) +
                            " is not a plain text column";
                    return false;
                }
                return true;
            });
        if (result == 0 && columns != static_cast<int>(std::size(kColumns))) {
            cause = "the table " + Quoted(table) + " has other columns than Key and Value";
            result = kErrorSchemaRefused;
        }
        if (result == 0) {
            result = EachRow(db, "SELECT name, partial FROM pragma_index_list(?1, 'main')", &table,
                             [&](sqlite3_stmt* row) {
                                 const std::string name = ColumnText(row, 0).value_or("");
                                 if (indexes.count(name) == 0 || sqlite3_column_int(row, 1) != 0) {
                                     cause = "the index " + Quoted(name) + " of the table " +
                                             Quoted(table) + " is partial or not a plain one";
                                     return false;
                                 }
                                 built.insert(name);
                                 return true;
                             });
        }
        if (result != 0) {
            return result;
        }
    }
    for (const std::string& index : indexes) {
        if (built.count(index) == 0) {
            cause = "the index " + Quoted(index) + " is not one the library built from its row";
            return kErrorSchemaRefused;
        }
    }
    for (const std::string& index : indexes) {
        // Key columns only: the rowid a rowid table's index carries is no key column.
        const DWORD result =
            EachRow(db, "SELECT cid, name FROM pragma_index_xinfo(?1, 'main') WHERE key", &index,
                    [&](sqlite3_stmt* row) {
                        if (sqlite3_column_int(row, 0) < 0 ||
                            FindName(kColumns, ColumnText(row, 1).value_or("")) == nullptr) {
                            cause = "the index " + Quoted(index) + " is over an expression";
                            return false;
                        }
                        return true;
                    });
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

}  // namespace

void SetSchemaBounds(sqlite3* db) {
    // Every text of a vault's schema row (its statement, and the names the statement holds) is
    // at most a statement long; a longer one fails its read before its pages are read.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxSchemaStatementBytes);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxSchemaStatementBytes);
    sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
}

void LiftSchemaBounds(sqlite3* db, int valueLimit) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, valueLimit);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, valueLimit);
}

DWORD CheckVaultSchema(sqlite3* db, std::string& cause) {
    cause.clear();
    if (db == nullptr) {
        return kErrorNotOpen;
    }
    std::vector<SchemaObject> objects;
    if (const DWORD result = ReadSchema(db, objects, cause); result != 0) {
        return result;
    }
    std::set<std::string> tables;
    std::set<std::string> indexes;
    for (const SchemaObject& object : objects) {
        cause = JudgeObject(object, tables, indexes);
        if (!cause.empty()) {
            return kErrorSchemaRefused;
        }
    }
    return CheckBuiltObjects(db, tables, indexes, cause);
}

}  // namespace vault

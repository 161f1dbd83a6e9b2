#include "modules/vault/store/VaultSchema.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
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

// The text in lower case; without its spaces unless keepSpaces.
std::string Lowered(const std::string& text, bool keepSpaces) {
    std::string lower;
    for (char c : text) {
        if (keepSpaces || !IsSpace(c)) {
            lower += Lower(c);
        }
    }
    return lower;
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
    enum Kind { kWord, kName, kNumber, kPunct } kind;
    std::string text;  // a quoted name without its quotes, its doubled quotes made single
    size_t begin = 0;  // where the token stands in the statement
    size_t end = 0;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The statement's tokens: bare words, quoted names ("x", 'x', [x], `x`), unsigned whole numbers
// (a type's size) and the punctuation ( , ). Nothing else is taken (no comments, other literals
// or operators): nullopt.
std::optional<std::vector<Token>> Tokenize(const std::string& sql) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        const size_t start = i;
        if (IsSpace(c)) {
            ++i;
        } else if (IsWordStart(c) || IsDigit(c)) {
            while (i < sql.size() && IsWordPart(sql[i])) {
                ++i;
            }
            std::string text = sql.substr(start, i - start);
            if (!IsDigit(c)) {
                tokens.push_back({Token::kWord, std::move(text), start, i});
            } else if (text.find_first_not_of("0123456789") == std::string::npos) {
                tokens.push_back({Token::kNumber, std::move(text), start, i});
            } else {
                return std::nullopt;  // 1e5, 0x10: no size of a type
            }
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
            tokens.push_back({Token::kName, name, start, i});
        } else if (c == '(' || c == ')' || c == ',') {
            tokens.push_back({Token::kPunct, std::string(1, c), start, i + 1});
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

// Whether a column of this declared type keeps a text as the text it was given: no type, or a
// type of text affinity (the library's rule: no "INT" in it, and one of "CHAR", "CLOB" or
// "TEXT"). Under any other affinity a text that reads as a number is stored as that number
// (a reader would get "7" back for "007"), and a vault names no BLOB type.
bool KeepsTextAsGiven(const std::string& type) {
    if (type.empty()) {
        return true;
    }
    const std::string lower = Lowered(type, true);
    const auto holds = [&](const char* part) { return lower.find(part) != std::string::npos; };
    return !holds("int") && (holds("char") || holds("clob") || holds("text"));
}

// Two declared types the same but for spaces and letter case: the library keeps a type as the
// statement spells it (a type of its own, such as TEXT, in its own capitals).
bool SameType(const std::string& a, const std::string& b) {
    return Lowered(a, false) == Lowered(b, false);
}

// The collations the library itself has; a column or index may name one of them, and no other
// (another would be code the reader must supply).
constexpr const char* kBuiltInCollations[] = {"BINARY", "NOCASE", "RTRIM"};

// The words that begin a column's constraint: they end its type (as the library's grammar ends
// it), so a type never swallows a DEFAULT or a CHECK.
constexpr const char* kConstraintWords[] = {"CONSTRAINT", "PRIMARY",   "NOT",     "NULL",
                                            "UNIQUE",     "CHECK",     "DEFAULT", "COLLATE",
                                            "REFERENCES", "GENERATED", "AS",      "DEFERRABLE"};

// Names in the order of their lower-case letters (the library's names ignore case).
struct NameOrder {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return Lower(x) < Lower(y); });
    }
};

// Column names and their declared types.
using Columns = std::map<std::string, std::string, NameOrder>;

// A recursive-descent reader over the tokens of one statement; every method answers whether
// the shape it names comes next (and takes it).
class Reader {
public:
    Reader(const std::string& sql, std::vector<Token> tokens)
        : sql_(sql), tokens_(std::move(tokens)) {}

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

    bool Number() {
        if (!AtEnd() && tokens_[next_].kind == Token::kNumber) {
            ++next_;
            return true;
        }
        return false;
    }

    // A name, bare or quoted.
    bool Name(std::string& name) {
        if (AtEnd() ||
            (tokens_[next_].kind != Token::kWord && tokens_[next_].kind != Token::kName)) {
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

    // After COLLATE: one of the library's own collations.
    bool BuiltInCollation() {
        std::string name;
        return Name(name) && FindName(kBuiltInCollations, name) != nullptr;
    }

    // [word {word} ["(" number ["," number] ")"]], none of the words one that begins a
    // constraint: the declared type as the statement spells it, empty when there is none.
    bool TypeName(std::string& type) {
        type.clear();
        const size_t first = next_;
        while (!AtEnd() && tokens_[next_].kind == Token::kWord &&
               FindName(kConstraintWords, tokens_[next_].text) == nullptr) {
            ++next_;
        }
        if (next_ == first) {
            return true;
        }
        if (Punct('(')) {
            if (!Number() || (Punct(',') && !Number()) || !Punct(')')) {
                return false;
            }
        }
        type = sql_.substr(tokens_[first].begin, tokens_[next_ - 1].end - tokens_[first].begin);
        return true;
    }

    // "(" column [COLLATE built-in] [ASC|DESC] {"," …} ")", each column once (a column named
    // again makes every row's key that much longer, and the lists of a vault name each once).
    bool ColumnList() {
        if (!Punct('(')) {
            return false;
        }
        std::set<const char*> named;
        do {
            const char* column = nullptr;
            if (!Column(column) || !named.insert(column).second) {
                return false;
            }
            if (Word("COLLATE") && !BuiltInCollation()) {
                return false;
            }
            (void)(Word("ASC") || Word("DESC"));
        } while (Punct(','));
        return Punct(')');
    }

    // [CONSTRAINT name]: a constraint's name evaluates nothing. False when CONSTRAINT stands
    // without a name; named tells whether it was there (a constraint must then follow).
    bool ConstraintName(bool& named) {
        std::string name;
        named = Word("CONSTRAINT");
        return !named || Name(name);
    }

private:
    const std::string& sql_;
    std::vector<Token> tokens_;
    size_t next_ = 0;
};

// CREATE TABLE name "(" column-def {"," column-def} {"," table-constraint} ")", where a
// column-def is Key or Value, with no type or one that keeps text as given, and any of
// [CONSTRAINT name] followed by PRIMARY KEY [ASC|DESC], NOT NULL, UNIQUE or COLLATE and a
// built-in collation; a table-constraint is [CONSTRAINT name] PRIMARY KEY or UNIQUE over a list
// of those columns. Each column once, both present. The table's name with each column's
// declared type, or an empty name when the text has another shape.
std::string ReadTable(Reader reader, Columns& columns) {
    columns.clear();
    std::string name;
    if (!reader.Word("CREATE") || !reader.Word("TABLE") || !reader.Name(name) ||
        !reader.Punct('(')) {
        return "";
    }
    bool constraints = false;
    do {
        bool named = false;
        if (!reader.ConstraintName(named)) {
            return "";
        }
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
        std::string type;
        if (named || constraints || !reader.Column(column) || columns.count(column) != 0 ||
            !reader.TypeName(type) || !KeepsTextAsGiven(type)) {
            return "";
        }
        columns[column] = type;
        for (;;) {
            if (!reader.ConstraintName(named)) {
                return "";
            }
            if (reader.Word("PRIMARY")) {
                if (!reader.Word("KEY")) {
                    return "";
                }
                (void)(reader.Word("ASC") || reader.Word("DESC"));
            } else if (reader.Word("NOT")) {
                if (!reader.Word("NULL")) {
                    return "";
                }
            } else if (reader.Word("UNIQUE")) {
            } else if (reader.Word("COLLATE")) {
                if (!reader.BuiltInCollation()) {
                    return "";
                }
            } else if (named) {
                return "";
            } else {
                break;
            }
        }
    } while (reader.Punct(','));
    if (!reader.Punct(')') || !reader.AtEnd() || columns.size() != std::size(kColumns)) {
        return "";
    }
    return name;
}

// CREATE [UNIQUE] INDEX name ON table "(" column [COLLATE built-in] [ASC|DESC] {"," …} ")":
// false for any other shape (an expression, another collation, a WHERE).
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

// The statistics tables ANALYZE makes, with the statement the library writes for each, and how
// many rows a vault's may hold: one a table or index (sqlite_stat1), and the samples of each
// index (sqlite_stat4, made by builds that keep samples; this build never reads them).
struct StatisticsTable {
    const char* name;
    const char* statement;
    std::vector<const char*> columns;
    int64_t maxRows;
    bool read;  // rows the library reads with the schema
};

constexpr int64_t kMaxSamplesAnIndex = 24;

const std::vector<StatisticsTable>& StatisticsTables() {
    static const std::vector<StatisticsTable> tables = {
        {"sqlite_stat1",
         "CREATE TABLE sqlite_stat1(tbl,idx,stat)",
         {"tbl", "idx", "stat"},
         static_cast<int64_t>(kMaxObjects),
         true},
        {"sqlite_stat4",
         "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)",
         {"tbl", "idx", "neq", "nlt", "ndlt", "sample"},
         kMaxSamplesAnIndex * static_cast<int64_t>(kMaxObjects),
         false},
    };
    return tables;
}

const StatisticsTable* FindStatisticsTable(const std::string& name) {
    for (const StatisticsTable& table : StatisticsTables()) {
        if (name == table.name) {
            return &table;
        }
    }
    return nullptr;
}

// A table the text check accepted: its columns with their declared types.
struct AcceptedTable {
    Columns columns;
};

// The text check of one object: "" when it is one of the vault's, else the cause. Accepted
// tables and indexes are added to the maps (by the names the vault spells them with).
std::string JudgeObject(const SchemaObject& object, std::map<std::string, AcceptedTable>& tables,
                        std::set<std::string>& indexes) {
    const std::string what = TypeShown(object.type) + " " + Quoted(object.name);
    if (object.sql && object.sql->size() > kMaxStatementBytes) {
        return "the " + what + " has a longer statement than a vault's";
    }
    const auto tokens = object.sql ? Tokenize(*object.sql) : std::nullopt;
    if (object.type == "table") {
        AcceptedTable accepted;
        std::string table;
        if (const StatisticsTable* statistics = FindStatisticsTable(object.name)) {
            // Exactly as the library makes it: columns without a type or a constraint.
            if (!object.sql || *object.sql != statistics->statement || object.rootPage <= 0 ||
                object.table != object.name) {
                return "the " + what + " is not made as the library makes its statistics";
            }
            for (const char* column : statistics->columns) {
                accepted.columns[column] = "";
            }
            table = statistics->name;
        } else {
            const char* vaultTable = FindName(kTables, object.name);
            if (vaultTable == nullptr) {
                return "it holds the " + what + ", which is not one of a vault's";
            }
            if (!tokens || object.rootPage <= 0 ||
                !SameName(ReadTable(Reader(*object.sql, *tokens), accepted.columns), vaultTable) ||
                !SameName(object.table, vaultTable)) {
                return "the " + what +
                       " is not made as a vault's (a table of the text columns Key and Value)";
            }
            table = vaultTable;
        }
        if (!tables.emplace(table, std::move(accepted)).second) {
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
            if (!tokens || !ReadIndex(Reader(*object.sql, *tokens), name, on) ||
                !SameName(name, object.name) || !SameName(on, object.table)) {
                return "the " + what +
                       " is not a plain index of Key and Value (an expression, a collation the "
                       "library does not have or a WHERE)";
            }
        }
        indexes.insert(object.name);
        return "";
    }
    return "it holds the " + what + ", which no vault holds";
}

// The collation the library built for a column: one of its own.
bool HasBuiltInCollation(sqlite3* db, const std::string& table, const std::string& column) {
    const char* collation = nullptr;
    return sqlite3_table_column_metadata(db, "main", table.c_str(), column.c_str(), nullptr,
                                         &collation, nullptr, nullptr, nullptr) == SQLITE_OK &&
           collation != nullptr && FindName(kBuiltInCollations, collation) != nullptr;
}

// A table's columns as the library built them: those the text check read, each with the type
// it read (so the text check and the library parsed the statement alike), a type that keeps text
// as given, plain (not hidden, not generated, no default) and with a collation of the library's.
DWORD CheckBuiltColumns(sqlite3* db, const std::string& table, const Columns& expected,
                        std::string& cause) {
    size_t columns = 0;
    DWORD result = EachRow(
        db, "SELECT name, type, hidden, dflt_value IS NULL FROM pragma_table_xinfo(?1, 'main')",
        &table, [&](sqlite3_stmt* row) {
            ++columns;
            const std::string name = ColumnText(row, 0).value_or("");
            const std::string type = ColumnText(row, 1).value_or("");
            const auto read = expected.find(name);
            if (read == expected.end() || !SameType(type, read->second) ||
                !KeepsTextAsGiven(type) || sqlite3_column_int(row, 2) != 0 ||
                sqlite3_column_int(row, 3) != 1 || !HasBuiltInCollation(db, table, name)) {
                cause = "the column " + Quoted(name) + " of the table " + Quoted(table) +
                        " is not a plain text column";
                return false;
            }
            return true;
        });
    if (result == 0 && columns != expected.size()) {
        cause = "the table " + Quoted(table) + " has other columns than its statement names";
        result = kErrorSchemaRefused;
    }
    return result;
}

// A statistics table holds no more rows than a vault's statistics have, and the rows the library
// reads with the schema are each read here whole under the bound of a schema's texts (no longer
// than a vault's statement), so what it loads again after the bounds are lifted stays that small.
// The rows are stepped through, never counted in one step (a count is one step of the library's
// program, which no progress question ends), so the work stops one row past the bound.
DWORD CheckRowsOf(sqlite3* db, const StatisticsTable& table, std::string& cause) {
    int64_t rows = 0;
    const std::string each = std::string("SELECT 1 FROM main.") + table.name;
    DWORD result =
        EachRow(db, each.c_str(), nullptr, [&](sqlite3_stmt*) { return ++rows <= table.maxRows; });
    if (result == kErrorSchemaRefused) {
        cause = std::string("the table ") + table.name + " holds more rows than a vault's (" +
                std::to_string(table.maxRows) + ")";
        return result;
    }
    if (result == 0 && table.read) {
        const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxSchemaStatementBytes);
        const std::string all = std::string("SELECT * FROM main.") + table.name;
        result = EachRow(db, all.c_str(), nullptr, [](sqlite3_stmt*) { return true; });
        const bool tooBig = result == kErrorStatement && sqlite3_errcode(db) == SQLITE_TOOBIG;
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit);
        if (tooBig) {
            cause = std::string("the table ") + table.name +
                    " holds a text longer than the connection reads";
            return kErrorSchemaRefused;
        }
    }
    return result;
}

// What the library built from the accepted texts: each table's columns are the ones its text
// named (CheckBuiltColumns), its indexes are the accepted ones (every one of them: a row the
// library could not build left its object out), none partial, and each indexes only Key and
// Value, with a collation of the library's.
DWORD CheckBuiltObjects(sqlite3* db, const std::map<std::string, AcceptedTable>& tables,
                        const std::set<std::string>& indexes, std::string& cause) {
    std::set<std::string> built;
    for (const auto& entry : tables) {
        // Named, not bound: a lambda below takes the table's name.
        const std::string& table = entry.first;
        const AcceptedTable& accepted = entry.second;
        DWORD result = CheckBuiltColumns(db, table, accepted.columns, cause);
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
        const DWORD result = EachRow(
            db, "SELECT cid, name, coll FROM pragma_index_xinfo(?1, 'main') WHERE key", &index,
            [&](sqlite3_stmt* row) {
                const auto collation = ColumnText(row, 2);
                if (sqlite3_column_int(row, 0) < 0 ||
                    FindName(kColumns, ColumnText(row, 1).value_or("")) == nullptr || !collation ||
                    FindName(kBuiltInCollations, *collation) == nullptr) {
                    cause = "the index " + Quoted(index) +
                            " is over an expression or with a collation the library does not have";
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

// Each table and index has a b-tree of its own inside the file: a root page past page 1 (the
// schema's own), within the file, and no other object's. A row edited to share or invent one
// would have the library read one object's pages as another's, and write them so.
DWORD CheckRootPages(sqlite3* db, const std::vector<SchemaObject>& objects, std::string& cause) {
    int64_t pages = 0;
    const DWORD counted = EachRow(db, "PRAGMA main.page_count", nullptr, [&](sqlite3_stmt* row) {
        pages = sqlite3_column_int64(row, 0);
        return true;
    });
    if (counted != 0) {
        cause = "the file's page count cannot be read";
        return counted;
    }
    std::set<int64_t> roots;
    for (const SchemaObject& object : objects) {
        if (object.rootPage <= 1 || object.rootPage > pages ||
            !roots.insert(object.rootPage).second) {
            cause = "the object " + Quoted(object.name) + " has a root page (" +
                    std::to_string(object.rootPage) + ") outside the file or another object's";
            return kErrorSchemaRefused;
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

void RestrictToFileFromOutside(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    SetSchemaBounds(db);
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
    std::map<std::string, AcceptedTable> tables;
    std::set<std::string> indexes;
    for (const SchemaObject& object : objects) {
        cause = JudgeObject(object, tables, indexes);
        if (!cause.empty()) {
            return kErrorSchemaRefused;
        }
    }
    if (const DWORD result = CheckRootPages(db, objects, cause); result != 0) {
        return result;
    }
    return CheckBuiltObjects(db, tables, indexes, cause);
}

DWORD CheckStatisticsRows(sqlite3* db, std::string& cause) {
    cause.clear();
    if (db == nullptr) {
        return kErrorNotOpen;
    }
    for (const StatisticsTable& table : StatisticsTables()) {
        // Only a table the schema holds (the schema passed, so it is the library's own).
        if (sqlite3_table_column_metadata(db, "main", table.name, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr) != SQLITE_OK) {
            continue;
        }
        if (const DWORD result = CheckRowsOf(db, table, cause); result != 0) {
            return result;
        }
    }
    return 0;
}

DWORD EachRow(sqlite3* db, const char* sql, const std::string* bound,
              const std::function<bool(sqlite3_stmt*)>& visit) {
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

}  // namespace vault

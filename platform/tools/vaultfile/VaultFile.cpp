/*
 * Builds test vault files, which are SQLite databases encrypted with SQLCipher unless plain, from
 * a JSON description. It can also read a vault back as text and build a small JSON digest.
 * ParseDescription fills a Description; MakeVault then hands it to WriteDatabase, which creates
 * the tables inside one transaction. MakeVault may then damage one page and gzip the result.
 * DumpVault opens a file read-only on a restricted connection and prints every stored table. When
 * no key is given, both writing and dumping fall back to the provisioned passphrase from
 * PublishingPassphrase.
 */
#include "VaultFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <windows.h>

#include "machine/Provisioning.h"

namespace vaultfile {

namespace {

// DamagePage finds page n at offset (n - 1) * 4096, so page 1 starts at byte 0.
constexpr size_t kPageSize = 4096;
// Each padding row holds at most 1048576 bytes, a quarter of the 4194304-byte value limit below,
// so a dump can still read every padding row.
constexpr size_t kPaddingPieceBytes = 1 << 20;
// What a dump's connection reads of a file that may be anyone's: the same bound on a value's
// length as the vault's own connections (a message needs far less).
constexpr int kMaxValueBytes = 4 << 20;

// A dump runs none of the file's own SQL: no triggers, no views, no functions of its schema, no
// writes to the schema, no huge values.
void RestrictConnection(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // A stored value longer than this makes the step that reads it fail, which ends the dump with
    // an error.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
}

// Doubles each embedded double quote and wraps the result in double quotes, so a"b becomes "a""b".
// Any table or column name can then be spliced into SQL as an identifier.
std::string QuoteName(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// The columns of the table a dump reads: the stored ones (no generated or hidden column, whose
// values the file's own expressions would compute), quoted for a select list.
bool StoredColumns(sqlite3* db, const std::string& table, std::string& list) {
    sqlite3_stmt* statement = nullptr;
    // The table name is bound as a parameter rather than spliced in, so its spelling cannot change
    // the query.
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0", -1,
                           &statement, nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    int step = SQLITE_DONE;
    list.clear();
    // Names are joined in declared order with ", ", so columns Key and Value give "Key", "Value".
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        list += (list.empty() ? "" : ", ") +
                QuoteName(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    // True only when the loop ended on SQLITE_DONE, so an error partway through is not taken for a
    // complete list.
    return step == SQLITE_DONE;
}

// Appends one Row per member in document order, and duplicate member names each become a row. A
// text value keeps its full length, null becomes an absent value, and any other type fails with
// the rows read so far already appended.
bool ReadRows(const rapidjson::Value& object, std::vector<Row>& rows, std::string& error) {
    if (!object.IsObject()) {
        error = "a table must be a JSON object";
        return false;
    }
    for (const auto& member : object.GetObject()) {
        Row row{std::string(member.name.GetString(), member.name.GetStringLength()), std::nullopt};
        if (member.value.IsString()) {
            row.second = std::string(member.value.GetString(), member.value.GetStringLength());
        } else if (!member.value.IsNull()) {
            error = "row values are texts or null";
            return false;
        }
        rows.push_back(std::move(row));
    }
    return true;
}

// Why a database file did not open: the library's text ("unable to open database file") does
// not say which file, so the file is named first.
std::string OpenError(const std::string& path, sqlite3* db) {
    // When no handle was allocated, only the path is reported.
    return "cannot open " + path + (db != nullptr ? ": " + std::string(sqlite3_errmsg(db)) : "");
}

// sqlite3_exec runs every statement in the text in turn; its own message is preferred over the
// connection's and is freed after being copied.
bool Exec(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Each row gets a fresh statement that is finalized before its result is checked, so no statement
// is left open when an error returns. Keys and values are bound with explicit lengths.
bool InsertRows(sqlite3* db, const char* table, const std::vector<Row>& rows, std::string& error) {
    const std::string sql =
        std::string("INSERT INTO \"") + table + "\" (Key, Value) VALUES (?1, ?2)";
    for (const auto& [key, value] : rows) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return false;
        }
        sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        if (value) {
            sqlite3_bind_text(statement, 2, value->data(), static_cast<int>(value->size()),
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(statement, 2);
        }
        const int step = sqlite3_step(statement);
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return false;
        }
    }
    return true;
}

// Compared case-insensitively, as SQLite compares table names, so "content" omits Content.
bool Omitted(const Options& options, const std::string& table) {
    for (const auto& name : options.omit) {
        if (sqlite3_stricmp(name.c_str(), table.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

// Every step runs only while ok holds. After a failure nothing further executes and COMMIT is
// never issued, so closing the connection leaves the open transaction uncommitted; MakeVault then
// removes the file.
bool WriteDatabase(const Description& description, const Options& options, const std::string& path,
                   std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        error = OpenError(path, db);
        sqlite3_close_v2(db);
        return false;
    }
    bool ok = true;
    if (!options.plain) {
        // An explicit key wins over the provisioned passphrase; an empty result means the
        // passphrase could not be read. The copy is zeroed right after keying.
        std::string key = options.key ? *options.key : PublishingPassphrase();
        if (key.empty()) {
            error = "the provisioned vault passphrase cannot be read";
            ok = false;
        } else {
            ok = sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK;
            std::fill(key.begin(), key.end(), '\0');
            if (!ok) {
                error = "keying failed";
            }
        }
        // Issued after keying and before any table is touched, so the file is written with
        // SQLCipher's version 3 settings.
        if (ok && options.format == 3) {
            ok = Exec(db, "PRAGMA cipher_compatibility = 3;", error);
        }
    }
    ok = ok && Exec(db, "BEGIN;", error);
    struct Table {
        const char* name;
        const std::vector<Row>* rows;
    };
    // A copy, so the version row can be appended last without changing the caller's description.
    std::vector<Row> resources = description.resources;
    if (!description.version.empty()) {
        resources.emplace_back(kVersionKey, description.version);
    }
    // Tables are created in this fixed order. ContentRules is skipped only when the description
    // had no such member; an empty object still creates an empty table.
    const Table tables[] = {
        {"Content", &description.content},
        {"Resources", &resources},
        {"ContentRules", description.contentRules ? &*description.contentRules : nullptr},
    };
    for (const auto& table : tables) {
        if (!ok || table.rows == nullptr || Omitted(options, table.name)) {
            continue;
        }
        // Only ContentRules makes Key a primary key, so a duplicate key fails its insert; the
        // other tables accept duplicate keys.
        const std::string create =
            std::string(table.name) == "ContentRules"
                ? "CREATE TABLE 'ContentRules' ('Key' TEXT,'Value' TEXT,PRIMARY KEY('Key'));"
                : std::string("CREATE TABLE \"") + table.name + "\" (Key TEXT, Value TEXT);";
        ok = Exec(db, create, error) && InsertRows(db, table.name, *table.rows, error);
    }
    // The padding stays within a vault's schema (no table of its own): rows of random bytes in
    // Content under keys no lookup makes, each no longer than a vault's reader takes.
    if (ok && options.padBytes > 0 && Omitted(options, "Content")) {
        error = "the padding goes in the Content table, which is left out";
        ok = false;
    }
    // For padBytes of 2621440, this writes rows {padding 0} and {padding 1} of 1048576 random
    // bytes each, then {padding 2} of 524288.
    for (size_t done = 0, piece = 0; ok && done < options.padBytes; ++piece) {
        const size_t bytes = std::min(kPaddingPieceBytes, options.padBytes - done);
        ok = Exec(db,
                  "INSERT INTO Content (Key, Value) VALUES ('{padding " + std::to_string(piece) +
                      "}', randomblob(" + std::to_string(bytes) + "));",
                  error);
        done += bytes;
    }
    // The extra SQL runs inside the same transaction, after every row and all padding.
    if (ok && !options.extraSql.empty()) {
        ok = Exec(db, options.extraSql, error);
    }
    ok = ok && Exec(db, "COMMIT;", error);
    sqlite3_close_v2(db);
    return ok;
}

// Inverts 64 bytes starting a quarter of the way into the page. For page 2, the offset is 4096 +
// 1024 = 5120, so the file must hold at least 5184 bytes.
bool DamagePage(const std::string& path, size_t page, std::string& error) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const size_t size = static_cast<size_t>(file.tellg());
    const size_t offset = (page - 1) * kPageSize + kPageSize / 4;
    if (!file || page == 0 || offset + 64 > size) {
        error = "the file has no page " + std::to_string(page);
        return false;
    }
    char bytes[64];
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(bytes, sizeof bytes);
    for (char& byte : bytes) {
        byte = static_cast<char>(~byte);
    }
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes, sizeof bytes);
    return static_cast<bool>(file);
}

bool Compress(const std::string& from, const std::string& to, std::string& error) {
    std::ifstream in(from, std::ios::binary);
    // A published vault is encrypted, but its file is still its owner's alone, whatever the
    // umask (as the vault update's own gzip files are).
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        error = "cannot write " + to;
        return false;
    }
    // On success gzdopen owns fd and gzclose closes it; on failure fd is closed here.
    gzFile out = fd < 0 ? nullptr : gzdopen(fd, "wb");
    if (fd >= 0 && out == nullptr) {
        ::close(fd);
    }
    if (!in || out == nullptr) {
        error = "cannot write " + to;
        if (out != nullptr) {
            gzclose(out);
        }
        return false;
    }
    char buffer[65536];
    bool ok = true;
    while (ok && in) {
        in.read(buffer, sizeof buffer);
        // The final read may be short, and gcount gives the bytes actually read; at end of file it
        // is 0 and nothing is written.
        const auto n = static_cast<unsigned>(in.gcount());
        ok = n == 0 || gzwrite(out, buffer, n) == static_cast<int>(n);
    }
    // gzclose flushes the remaining compressed data and the trailer, so its result counts even
    // when every write succeeded.
    ok = gzclose(out) == Z_OK && ok;
    if (!ok) {
        error = "compression failed";
    }
    return ok;
}

}  // namespace

// Returns an empty string when the provisioned passphrase cannot be read; callers treat an empty
// passphrase as that failure.
std::string PublishingPassphrase() {
    auto passphrase = win32::ReadProvisionedVaultPassphrase();
    if (!passphrase.ok()) {
        return "";
    }
    return std::move(passphrase.value);
}

// Only version, Content, Resources and ContentRules are read, with case-sensitive names, and any
// other member is ignored. Rows are appended to what the description already holds. A present
// ContentRules member creates the optional list even if reading it fails.
bool ParseDescription(const std::string& json, Description& description, std::string& error) {
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsObject()) {
        error = "the description is not a JSON object";
        return false;
    }
    if (document.HasMember("version")) {
        if (!document["version"].IsString()) {
            error = "version must be a text";
            return false;
        }
        description.version = document["version"].GetString();
    }
    if (document.HasMember("Content") &&
        !ReadRows(document["Content"], description.content, error)) {
        return false;
    }
    if (document.HasMember("Resources") &&
        !ReadRows(document["Resources"], description.resources, error)) {
        return false;
    }
    if (document.HasMember("ContentRules")) {
        description.contentRules.emplace();
        if (!ReadRows(document["ContentRules"], *description.contentRules, error)) {
            return false;
        }
    }
    return true;
}

bool MakeVault(const Description& description, const Options& options, const std::string& path,
               std::string& error) {
    // Refuses an existing output path, so a vault is never written over another file.
    if (::access(path.c_str(), F_OK) == 0) {
        error = path + " exists";
        return false;
    }
    // With gzip, the database is built beside the target as path + ".plain". A leftover from an
    // earlier run is removed first, so SQLite always creates a fresh file.
    const std::string database = options.gzip ? path + ".plain" : path;
    std::remove(database.c_str());
    bool ok = WriteDatabase(description, options, database, error) &&
              (options.corruptPage == 0 || DamagePage(database, options.corruptPage, error));
    if (ok && options.gzip) {
        ok = Compress(database, path, error);
    }
    // With gzip the intermediate file is always removed; without it the output itself is removed
    // on failure, so no partial vault is left behind.
    if (options.gzip || !ok) {
        std::remove(database.c_str());
    }
    return ok;
}

bool DumpVault(const std::string& path, const std::optional<std::string>& key, bool plain,
               std::ostream& out, std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = OpenError(path, db);
        sqlite3_close_v2(db);
        return false;
    }
    RestrictConnection(db);
    if (!plain) {
        std::string passphrase = key ? *key : PublishingPassphrase();
        if (passphrase.empty()) {
            // Without it every page reads as noise ("file is not a database").
            error = "the provisioned vault passphrase cannot be read";
            sqlite3_close_v2(db);
            return false;
        }
        // The keying result is not checked; a wrong key shows up as an error on the first read of
        // the schema below.
        sqlite3_key(db, passphrase.data(), static_cast<int>(passphrase.size()));
        std::fill(passphrase.begin(), passphrase.end(), '\0');
    }
    std::vector<std::string> tables;
    sqlite3_stmt* statement = nullptr;
    // rootpage > 0 leaves out virtual tables, and ORDER BY rowid lists tables in the order the
    // schema holds them.
    bool ok = sqlite3_prepare_v2(db,
                                 "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                 "rootpage > 0 ORDER BY rowid",
                                 -1, &statement, nullptr) == SQLITE_OK;
    int step = SQLITE_DONE;
    while (ok && (step = sqlite3_step(statement)) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    ok = ok && step == SQLITE_DONE;
    sqlite3_finalize(statement);
    for (const auto& table : tables) {
        if (!ok) {
            break;
        }
        out << "[" << table << "]\n";
        std::string columns;
        // A table with no stored column fails the dump instead of producing an empty select list.
        ok = StoredColumns(db, table, columns) && !columns.empty();
        const std::string sql = "SELECT " + columns + " FROM " + QuoteName(table);
        ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
        while (ok && (step = sqlite3_step(statement)) == SQLITE_ROW) {
            // Each row prints as two spaces followed by values joined with " | ", for example "  k
            // | v".
            const int columns = sqlite3_column_count(statement);
            for (int i = 0; i < columns; ++i) {
                out << (i == 0 ? "  " : " | ");
                switch (sqlite3_column_type(statement, i)) {
                    case SQLITE_NULL:
                        out << "NULL";
                        break;
                    case SQLITE_BLOB:
                        // Blobs are shown only by size, so a full padding row prints as "<1048576
                        // bytes>".
                        out << "<" << sqlite3_column_bytes(statement, i) << " bytes>";
                        break;
                    default:
                        out << reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                }
            }
            out << "\n";
        }
        ok = ok && step == SQLITE_DONE;
        sqlite3_finalize(statement);
    }
    // The message comes from the connection, so it describes the last failed call, whether prepare
    // or step.
    if (!ok) {
        error = "cannot read " + path + ": " + sqlite3_errmsg(db);
    }
    sqlite3_close_v2(db);
    return ok;
}

// Writes compact JSON whose four members are always in this order, with values escaped by
// rapidjson, for example {"app_id":"a","cache_content_url":"u","lastsync":"1","client_id":"c"}.
std::string MakeDigest(const std::string& appId, const std::string& url,
                       const std::string& lastsync, const std::string& clientId) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    const std::pair<const char*, const std::string*> members[] = {{"app_id", &appId},
                                                                  {"cache_content_url", &url},
                                                                  {"lastsync", &lastsync},
                                                                  {"client_id", &clientId}};
    for (const auto& [name, value] : members) {
        writer.Key(name);
        writer.String(value->c_str(), static_cast<rapidjson::SizeType>(value->size()));
    }
    writer.EndObject();
    return buffer.GetString();
}

}  // namespace vaultfile

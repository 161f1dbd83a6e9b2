#include "modules/vault/store/SqLiteDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fileapi.h>
#include <winbase.h>

#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "modules/vault/store/KeyLookup.h"
#include "modules/vault/store/PageCheck.h"
#include "modules/vault/store/VaultPassphrase.h"
#include "modules/vault/store/VaultSchema.h"
#include "modules/vault/store/VaultVfs.h"

using namespace vault;

namespace {

constexpr int kCreateFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
// Virtual machine steps between two questions of the progress check. Few, because one step of a
// hostile file can cost a millisecond (a function over a large text); a question costs a clock
// read.
constexpr int kProgressSteps = 512;
// The longest text, blob or row a vault connection makes or reads. The longest text a message
// needs is its content, served up to kMaxCollatedContentBytes (1 MiB) of UTF-8, which may take
// twice that as UTF-16; the rest is margin. A value past it could never be served, and a
// function over a large text (the cost of a hostile file) fails at once instead of working
// through hundreds of megabytes.
constexpr int kMaxValueBytes = 4 << 20;
// The older formats a file may be in, newest first (as the library's own migration tries them).
constexpr int kOlderFormats[] = {3, 2, 1};
// The page size of a file in the current format, the unit the migration's copy is bounded in.
constexpr ULONGLONG kCurrentFormatPageSize = 4096;
// The migration's room when nobody bounds it: the library's own limit of pages.
constexpr ULONGLONG kUnboundedRoom = std::numeric_limits<ULONGLONG>::max();

// Until its schema passed, a connection's progress handler is asked this often: a statement of
// the check is short, and the library's reading of the schema rows is stopped within a few rows
// of the budget.
constexpr int kSchemaCheckProgressSteps = 64;
constexpr int kSchemaCheckQuestions = kSchemaCheckSteps / kSchemaCheckProgressSteps;

bool IsNullOrEmpty(const char* text) {
    return text == nullptr || *text == '\0';
}

// The path as the database library opens it (the platform's own form: separators and prefixes
// of Windows paths resolved), and whether a file is there. False when the path is not text
// the file functions take.
bool ResolvePath(const char* path, std::string& native, bool& exists) {
    const auto wide = helper::TryToWString(path);
    if (!wide || wide->empty()) {
        return false;
    }
    exists = GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
    const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return false;
    }
    std::u16string full(needed, u'\0');
    const DWORD length = GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) {
        return false;
    }
    full.resize(length);
    const auto utf8 = helper::TryToUTF8(full);
    if (!utf8) {
        return false;
    }
    native = *utf8;
    return true;
}

// The checks every open starts with: 1247 when a connection is held, 123 for a null, empty or
// unusable path; else 0 with the path to open and whether a file is there.
DWORD CheckNewOpen(sqlite3* db, const char* path, std::string& native, bool& exists) {
    if (db != nullptr) {
        return kErrorAlreadyOpen;
    }
    if (IsNullOrEmpty(path) || !ResolvePath(path, native, exists)) {
        return ERROR_INVALID_NAME;
    }
    return 0;
}

// Prepares the text (or takes the connection's kept statement of it) with its bound texts and
// steps once into the recordset.
DWORD PrepareAndStep(sqlite3* db, const std::shared_ptr<StatementCache>& statements,
                     const char* sql, const std::vector<std::string>& texts,
                     CSqLiteRecordset& recordset) {
    if (db == nullptr) {
        return kErrorNotOpen;
    }
    recordset.Close();
    if (sql == nullptr) {
        return kErrorStatement;
    }
    sqlite3_stmt* statement = statements->Take(db, sql);
    if (statement == nullptr) {
        return kErrorStatement;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        if (sqlite3_bind_text(statement, static_cast<int>(i + 1), texts[i].data(),
                              static_cast<int>(texts[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            statements->Give(statement);
            return kErrorStatement;
        }
    }
    const int step = sqlite3_step(statement);
    recordset.Attach(statement, step, statements);
    // A failed step is not an empty result: a wrong passphrase or a damaged page shows here.
    return step == SQLITE_ROW || step == SQLITE_DONE ? 0 : kErrorStatement;
}

// The first column of the first row as text; false when the statement fails or yields no row.
bool ReadFirstText(sqlite3* db, const char* sql, std::string& text) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        return false;
    }
    const bool row = sqlite3_step(statement) == SQLITE_ROW;
    if (row) {
        const unsigned char* value = sqlite3_column_text(statement, 0);
        text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    return row;
}

}  // namespace

CSqLiteDatabase::~CSqLiteDatabase() {
    CloseHandle();
}

DWORD CSqLiteDatabase::CloseHandle() {
    if (db_ == nullptr) {
        return 0;
    }
    statements_->Close();
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (sqlite3_close_v2(db_) != SQLITE_OK) {
        return kErrorCloseFailed;
    }
    db_ = nullptr;
    keyIndex_ = false;
    return 0;
}

void CSqLiteDatabase::Interrupt() {
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (db_ != nullptr) {
        sqlite3_interrupt(db_);
    }
}

void CSqLiteDatabase::SetMigrationRoom(std::function<ULONGLONG()> bytes) {
    migrationRoom_ = std::move(bytes);
}

int CSqLiteDatabase::AskProgressGate(void* gate) {
    auto& asked = *static_cast<ProgressGate*>(gate);
    if (asked.questionsLeft == 0) {
        asked.spent = true;
        return 1;
    }
    if (asked.questionsLeft > 0) {
        --asked.questionsLeft;
    }
    if (asked.requestQuestionsLeft == 0) {
        asked.requestSpent = true;
        return 1;
    }
    if (asked.requestQuestionsLeft > 0) {
        --asked.requestQuestionsLeft;
    }
    if (!*asked.keepGoing) {
        return 0;
    }
    try {
        return (*asked.keepGoing)() ? 0 : 1;
    } catch (...) {
        return 1;  // nothing may leave the library's callback: the statement ends
    }
}

void CSqLiteDatabase::SetProgressCheck(std::function<bool()> keepGoing) {
    keepGoing_ = std::move(keepGoing);
}

void CSqLiteDatabase::StartRequestBudget(int steps) {
    gate_.requestQuestionsLeft = std::max(1, steps / kProgressSteps);
    gate_.requestSpent = false;
}

bool CSqLiteDatabase::EndRequestBudget() {
    gate_.requestQuestionsLeft = -1;
    return std::exchange(gate_.requestSpent, false);
}

DWORD CSqLiteDatabase::SetPageCache() {
    // Set once the schema was read (the library takes the header's size while it reads it, which
    // the schema's bounds keep to a few pages); kept when the schema is read again.
    const std::string sql = "PRAGMA main.cache_size = -" + std::to_string(kPageCacheKiB) + ";";
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0
                                                                                  : kErrorStatement;
}

void CSqLiteDatabase::RestrictConnection() {
    // The file's schema is read under the schema bounds and a step budget until it passed.
    RestrictToFileFromOutside(db_);
    gate_ = {&keepGoing_, kSchemaCheckQuestions, false};
    sqlite3_progress_handler(db_, kSchemaCheckProgressSteps, &AskProgressGate, &gate_);
}

void CSqLiteDatabase::LiftBounds() {
    LiftSchemaBounds(db_, kMaxValueBytes);
    gate_.questionsLeft = -1;
    // The handler stays for the connection's life: a request's budget is counted by it.
    sqlite3_progress_handler(db_, kProgressSteps, &AskProgressGate, &gate_);
}

DWORD CSqLiteDatabase::ApplyPassphrase() {
    VaultPassphrase passphrase;
    if (!passphrase.Read()) {
        return kErrorKeyingFailed;
    }
    return sqlite3_key(db_, passphrase.Data(), static_cast<int>(passphrase.Size())) == SQLITE_OK
               ? 0
               : kErrorKeyingFailed;
}

DWORD CSqLiteDatabase::Open(const char* path, int flags, bool fromOutside) {
    refusal_.clear();
    std::string native;
    bool exists = false;
    if (const DWORD error = CheckNewOpen(db_, path, native, exists); error != 0) {
        return error;
    }
    if (!exists) {
        return ERROR_FILE_NOT_FOUND;
    }
    const DWORD error = OpenChecked(native, flags, fromOutside);
    if (error != 0) {
        // A failed open leaves no connection: nothing reads the file afterwards, and no file
        // the connection had open (a copy the library deleted among them) stays open.
        CloseHandle();
    }
    return error;
}

DWORD CSqLiteDatabase::OpenChecked(const std::string& native, int flags, bool fromOutside) {
    // A file in the current format reads its schema on the keyed connection: one key
    // derivation. Only a file that does not read that way takes the older formats.
    if (const DWORD error = OpenKeyed(native, flags); error != 0) {
        return error;
    }
    if (ReadsWithItsKey()) {
        return CheckOpenFile(fromOutside);
    }
    CloseHandle();
    if (const DWORD error = OpenOlderFormat(native, flags); error != 0) {
        return error;  // no format reads it: a wrong passphrase, or no vault
    }
    // The migration copies every row into a new file: the older file is judged whole first, its
    // pages included, on the connection that reads its format.
    if (const DWORD error = CheckOpenFile(true); error != 0) {
        return error;
    }
    if ((flags & SQLITE_OPEN_READWRITE) == 0) {
        return kErrorStatement;  // a read-only connection cannot bring it up to date
    }
    if (const DWORD error = Migrate(native); error != 0) {
        return error;
    }
    // The file is now the copy in the current format, which is judged as any file is.
    if (const DWORD error = OpenKeyed(native, flags); error != 0) {
        return error;
    }
    return ReadsWithItsKey() ? CheckOpenFile(fromOutside) : kErrorStatement;
}

bool CSqLiteDatabase::ReadsWithItsKey() {
    // The schema's version is in the file's first page: the key and the format must read that
    // page, and the schema itself is not read yet.
    std::string version;
    return ReadFirstText(db_, "PRAGMA main.schema_version;", version);
}

DWORD CSqLiteDatabase::JudgeSchema() {
    DWORD error = CheckVaultSchema(db_, refusal_);
    if (error == kErrorStatement && gate_.spent) {
        refusal_ = "reading its schema takes more steps than a vault's";
        error = kErrorSchemaRefused;
    }
    return error;
}

DWORD CSqLiteDatabase::CheckOpenFile(bool checkPages) {
    if (const DWORD error = JudgeSchema(); error != 0) {
        return error;
    }
    // Before any page but the schema's is read: the page check reads every one.
    if (const DWORD error = SetPageCache(); error != 0) {
        return error;
    }
    if (checkPages) {
        // Each page is visited once, with the values a reader takes and no step budget (the
        // check's work is the file's size); the progress check still ends it.
        LiftBounds();
        if (const DWORD error = CheckPagesSound(db_, refusal_); error != 0) {
            return error;
        }
    }
    // The statistics' rows are read only now, after the pages (for a file from outside) or the
    // schema (for a vault installed after its pages were shown sound) passed.
    if (const DWORD error = CheckStatisticsRows(db_, refusal_); error != 0) {
        return error == kErrorStatement && gate_.spent ? kErrorSchemaRefused : error;
    }
    LiftBounds();
    keyIndex_ = HoldsKeyIndex(db_);
    return 0;
}

DWORD CSqLiteDatabase::OpenOlderFormat(const std::string& native, int flags) {
    for (const int format : kOlderFormats) {
        if (const DWORD error = OpenKeyed(native, flags); error != 0) {
            return error;
        }
        const std::string compatibility =
            "PRAGMA cipher_compatibility = " + std::to_string(format) + ";";
        if (sqlite3_exec(db_, compatibility.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
            ReadsWithItsKey()) {
            return 0;
        }
        CloseHandle();
    }
    return kErrorStatement;  // no format reads it: a wrong key or no vault
}

DWORD CSqLiteDatabase::Migrate(const std::string& native) {
    // The copy goes beside the file, where nobody else may write; one a crash left goes first,
    // so the copy starts empty.
    const std::string copy = native + "-migrated";
    const std::u16string wideCopy = helper::ToWString(copy);
    DeleteFileW(wideCopy.c_str());
    const ULONGLONG room = migrationRoom_ ? migrationRoom_() : kUnboundedRoom;
    const ULONGLONG pages = room / kCurrentFormatPageSize;
    if (pages == 0) {
        return ERROR_DISK_FULL;
    }
    DWORD error = ExportTo(copy, pages);
    // Detached (or closed) before anything else, so no descriptor stays on the copy.
    sqlite3_exec(db_, "DETACH DATABASE migrate;", nullptr, nullptr, nullptr);
    CloseHandle();
    if (error == 0 && !MoveFileExW(wideCopy.c_str(), helper::ToWString(native).c_str(),
                                   MOVEFILE_REPLACE_EXISTING)) {
        error = kErrorStatement;
    }
    if (error != 0) {
        DeleteFileW(wideCopy.c_str());
    }
    return error;
}

DWORD CSqLiteDatabase::ExportTo(const std::string& copy, ULONGLONG pages) {
    std::string userVersion;
    if (!ReadFirstText(db_, "PRAGMA main.user_version;", userVersion)) {
        return kErrorStatement;
    }
    // The copy is keyed with the passphrase, bound and never written into the statement, and
    // takes the current format's settings.
    {
        VaultPassphrase passphrase;
        if (!passphrase.Read()) {
            return kErrorKeyingFailed;
        }
        sqlite3_stmt* attach = nullptr;
        if (sqlite3_prepare_v2(db_, "ATTACH DATABASE ?1 AS migrate KEY ?2;", -1, &attach,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(attach);
            return kErrorStatement;
        }
        sqlite3_bind_text(attach, 1, copy.c_str(), static_cast<int>(copy.size()), SQLITE_STATIC);
        sqlite3_bind_text(attach, 2, passphrase.Data(), static_cast<int>(passphrase.Size()),
                          SQLITE_STATIC);
        const int attached = sqlite3_step(attach);
        sqlite3_finalize(attach);
        if (attached != SQLITE_DONE) {
            return kErrorStatement;
        }
    }
    // The copy is scratch until it replaced the file: no journal, no flushes of its own, and
    // no more pages than the room it was given (the library fails the write past them).
    const std::string settings =
        "PRAGMA migrate.journal_mode = OFF; PRAGMA migrate.synchronous "
        "= OFF; PRAGMA migrate.max_page_count = " +
        std::to_string(pages) + ";";
    if (sqlite3_exec(db_, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return kErrorStatement;
    }
    // The export copies the schema and every row (the library's own migration does the same);
    // it turns defensive mode off for its own statements only.
    if (sqlite3_exec(db_, "SELECT sqlcipher_export('migrate');", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        // The export answers every failure of its statements as an error of its own, with the
        // failed statement's text: a full copy (past its pages, or a full disk) says so.
        return std::string(sqlite3_errmsg(db_)) == sqlite3_errstr(SQLITE_FULL)
                   ? static_cast<DWORD>(ERROR_DISK_FULL)
                   : kErrorStatement;
    }
    const std::string version = "PRAGMA migrate.user_version = " +
                                std::to_string(std::strtoll(userVersion.c_str(), nullptr, 10)) +
                                ";";
    return sqlite3_exec(db_, version.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK
               ? 0
               : kErrorStatement;
}

DWORD CSqLiteDatabase::OpenKeyed(const std::string& native, int flags) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(native.c_str(), &db, flags, VaultVfsName());
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        db_ = db;
    }
    if (opened != SQLITE_OK) {
        return kErrorOpenFailed;
    }
    RestrictConnection();
    statements_->Open(db_);
    return ApplyPassphrase();
}

CVessoryDatabase::~CVessoryDatabase() {
    CloseHandle();
}

VessoryDatabase::~VessoryDatabase() {
    CloseHandle();
}

DWORD VessoryDatabase::Create(const char* path) {
    std::string native;
    bool exists = false;
    if (const DWORD error = CheckNewOpen(db_, path, native, exists); error != 0) {
        return error;
    }
    if (exists) {
        return ERROR_FILE_EXISTS;
    }
    if (sqlite3_open_v2(native.c_str(), &db_, kCreateFlags, VaultVfsName()) != SQLITE_OK) {
        return kErrorOpenFailed;
    }
    RestrictConnection();
    // A new file holds no schema but what the code makes.
    LiftBounds();
    if (const DWORD error = SetPageCache(); error != 0) {
        return error;
    }
    statements_->Open(db_);
    // A new vault is keyed like every other, so the file it becomes opens with Open.
    return ApplyPassphrase();
}

DWORD VessoryDatabase::OpenReadOnly(const char* path) {
    return Open(path, SQLITE_OPEN_READONLY, false);
}

DWORD VessoryDatabase::OpenReadWrite(const char* path) {
    // The format migration writes the converted file beside the old one and attaches it with
    // the connection's flags, so the connection must be allowed to create files. Open refuses
    // a missing vault before this, so the vault itself is never created here.
    return Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, true);
}

DWORD VessoryDatabase::CheckIntegrity(bool& valid) {
    valid = false;
    for (const char* table : {vault::kContentTable, vault::kResourcesTable}) {
        bool exists = false;
        if (const DWORD error = IsTableExists(table, exists); error != 0) {
            return error;
        }
        if (!exists) {
            return kErrorTableMissing;
        }
    }
    valid = true;
    return 0;
}

DWORD VessoryDatabase::CheckValueLengths() {
    refusal_.clear();
    if (db_ == nullptr) {
        return kErrorNotOpen;
    }
    for (const char* table : {kContentTable, kResourcesTable, kContentRulesTable}) {
        bool exists = false;
        if (const DWORD error = IsTableExists(table, exists); error != 0) {
            return error;
        }
        if (!exists) {
            continue;
        }
        // Each row's values are made whole, as a reader's are: a value past the length limit
        // fails its step before its pages are read.
        const std::string sql = "SELECT " + QuoteIdentifier(kKeyColumn) + ", " +
                                QuoteIdentifier(kValueColumn) + " FROM " + QuoteIdentifier(table);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return kErrorStatement;
        }
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        }
        sqlite3_finalize(statement);
        if (step == SQLITE_TOOBIG) {
            refusal_ = std::string("the table ") + table +
                       " holds a value longer than a reader takes (" +
                       std::to_string(kMaxValueBytes) + " bytes)";
            return kErrorSchemaRefused;
        }
        if (step != SQLITE_DONE) {
            return kErrorStatement;
        }
    }
    return 0;
}

DWORD VessoryDatabase::AddKeyIndex(ULONGLONG roomBytes) {
    refusal_.clear();
    if (db_ == nullptr) {
        return kErrorNotOpen;
    }
    if (const DWORD error = vault::AddKeyIndex(db_, roomBytes, refusal_); error != 0) {
        return error;
    }
    // The file with the index must still be a vault's (an index past the schema's objects is
    // not), as every later open judges it.
    if (const DWORD error = CheckVaultSchema(db_, refusal_); error != 0) {
        return error;
    }
    keyIndex_ = HoldsKeyIndex(db_);
    return keyIndex_ ? 0 : kErrorStatement;
}

DWORD VessoryDatabase::Close() {
    return CloseHandle();
}

DWORD VessoryDatabase::IsTableExists(const char* table, bool& exists) {
    if (db_ == nullptr) {
        return kErrorNotOpen;
    }
    if (IsNullOrEmpty(table)) {
        return ERROR_INVALID_PARAMETER;
    }
    CSqLiteRecordset recordset;
    const DWORD error = QueryBound(
        "select count(*) as RecCount from sqlite_master where type = 'table' and lower(name) = ?1",
        {helper::ToLowerA(table)}, recordset);
    if (error != 0) {
        return error;
    }
    int32_t count = 0;
    if (const DWORD read = recordset.GetInt("RecCount", count); read != 0) {
        return read;
    }
    exists = count != 0;
    return 0;
}

DWORD VessoryDatabase::Query(const char* sql, CSqLiteRecordset& recordset) {
    return PrepareAndStep(db_, statements_, sql, {}, recordset);
}

DWORD VessoryDatabase::Exec(const char* sql) {
    if (db_ == nullptr) {
        return kErrorNotOpen;
    }
    if (IsNullOrEmpty(sql)) {
        return ERROR_INVALID_PARAMETER;
    }
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : kErrorStatement;
}

DWORD VessoryDatabase::QueryBound(const char* sql, const std::vector<std::string>& texts,
                                  CSqLiteRecordset& recordset) {
    return PrepareAndStep(db_, statements_, sql, texts, recordset);
}

DWORD VessoryDatabase::ExecBound(const char* sql, const std::vector<std::string>& texts) {
    if (db_ == nullptr) {
        return kErrorNotOpen;
    }
    if (IsNullOrEmpty(sql)) {
        return ERROR_INVALID_PARAMETER;
    }
    CSqLiteRecordset recordset;
    DWORD error = PrepareAndStep(db_, statements_, sql, texts, recordset);
    while (error == 0 && !recordset.IsEOF()) {
        error = recordset.MoveNext();
    }
    return error;
}

namespace vault {

std::string QuoteIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

}  // namespace vault

DWORD GetValueByKey(VessoryDatabase& database, const std::string& table,
                    const std::string& keyColumn, const std::string& valueColumn,
                    const std::string& key, std::string& value) {
    if (database.Handle() == nullptr) {
        return kErrorNotOpen;
    }
    // The vault, not the file, decides the plan of Content's look-up: a search of its own index.
    const bool byKeyIndex = database.HasKeyIndex() &&
                            helper::ToLowerA(table) == helper::ToLowerA(kContentTable) &&
                            helper::ToLowerA(keyColumn) == helper::ToLowerA(kKeyColumn);
    const std::string sql =
        KeyLookupStatement(table, keyColumn, valueColumn, byKeyIndex ? kKeyIndex : nullptr);
    CSqLiteRecordset recordset;
    if (const DWORD error = database.QueryBound(sql.c_str(), {helper::ToLowerA(key)}, recordset);
        error != 0) {
        return error;
    }
    if (recordset.IsEOF()) {
        return 0;
    }
    return recordset.GetString(valueColumn.c_str(), value);
}

DWORD OpenTable(VessoryDatabase& database, const std::string& table, CSqLiteRecordset& recordset) {
    const std::string sql = "SELECT * FROM " + QuoteIdentifier(table);
    return database.Query(sql.c_str(), recordset);
}

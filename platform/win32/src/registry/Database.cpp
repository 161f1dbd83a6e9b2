#include "registry/Database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "file/Files.h"
#include "machine/MachineRoot.h"
#include "registry/OwnerWrites.h"
#include "registry/ServiceClient.h"
#include "security/Descriptor.h"

namespace win32::registry {

namespace {

// A writer waits this long for another process to finish its transaction, polling every
// millisecond (SQLite's own handler backs off to 100 ms steps, which makes short queues slow).
constexpr int kBusyTimeoutMs = 60000;

int BusyHandler(void*, int attempts) {
    if (attempts >= kBusyTimeoutMs) {
        return 0;
    }
    ::usleep(1000);
    return 1;
}

// Writers of one process queue here, so only writers of different processes meet in SQLite.
std::mutex& ProcessWriteLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Set on the registry service's threads that write for other users (see OwnerWrites.h).
thread_local bool t_givesWayToOwner = false;

// The service's write that waited for the owner's writes as long as a writer waits for SQLite's
// lock: refused as busy, said once a minute at most.
void ReportOwnerKeptWriting(const std::string& path) {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point last{};
    static bool said = false;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock);
    if (said && now - last < std::chrono::minutes(1)) {
        return;
    }
    said = true;
    last = now;
    std::fprintf(stderr,
                 "The registry %s: the owner's processes wrote for %d s without pause; a write "
                 "for another user was refused as busy.\n",
                 path.c_str(), kBusyTimeoutMs / 1000);
}

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, lname TEXT NOT NULL,"
    " class TEXT NOT NULL DEFAULT '',"
    " sd BLOB NOT NULL,"
    " mtime INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, lname))",
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, lname TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL,"
    " UNIQUE(key, lname))",
    // What each user hive holds (see store::HiveBytes), kept by every write below it. A hive
    // without a row is counted whole when first asked.
    "CREATE TABLE IF NOT EXISTS hive_bytes("
    " hive INTEGER PRIMARY KEY REFERENCES keys(id) ON DELETE CASCADE,"
    " bytes INTEGER NOT NULL)",
};

// The schema's version in the database header (PRAGMA user_version), written together with the
// schema: a connection to a database that has it reads on without a write transaction, so a
// read-only use of the registry writes nothing. Version 2 added the hives' counts; a build of
// version 1 reads and writes such a database as its own (and sets version 1 again, so the counts
// it did not keep are dropped when this build next opens it).
constexpr int64_t kSchemaVersion = 2;

bool SchemaIsCurrent(Database& db) {
    Statement version(db, "PRAGMA user_version");
    return version.ok() && version.Step() == SQLITE_ROW && version.Int(0) == kSchemaVersion;
}

// The hive roots and the keys every machine has (HKEY_CLASSES_ROOT needs Software\Classes).
DWORD CreateSchema(Database& db) {
    for (const char* sql : kSchema) {
        if (DWORD e = db.Exec(sql)) {
            return e;
        }
    }
    auto sd = security::SerializeSelfRelative(
        security::MachineDefaultDescriptor(KEY_ALL_ACCESS, KEY_READ));
    Statement roots(db,
                    "INSERT OR IGNORE INTO keys(id, parent, name, lname, sd) VALUES"
                    " (1, NULL, 'MACHINE', 'machine', ?1), (2, NULL, 'USERS', 'users', ?1)");
    if (!roots.ok() || roots.BindBlob(1, sd.data(), sd.size()).Step() != SQLITE_DONE) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    Statement software(
        db, "INSERT OR IGNORE INTO keys(parent, name, lname, sd) VALUES (?1, ?2, ?3, ?4)");
    software.Bind(1, kMachineRootId)
        .Bind(2, "SOFTWARE")
        .Bind(3, "software")
        .BindBlob(4, sd.data(), sd.size());
    if (!software.ok() || software.Step() != SQLITE_DONE) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    Statement classes(
        db,
        "INSERT OR IGNORE INTO keys(parent, name, lname, sd)"
        " SELECT id, 'Classes', 'classes', ?1 FROM keys WHERE parent = 1 AND lname = 'software'");
    if (!classes.ok() || classes.BindBlob(1, sd.data(), sd.size()).Step() != SQLITE_DONE) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    // Counts of a database that a build without them wrote on may be stale: they are made anew.
    if (DWORD e = db.Exec("DELETE FROM hive_bytes")) {
        return e;
    }
    return db.Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
}

// The database belongs to the machine's owner alone (see registry/Service.h): its folder is
// the owner's (0755, so every user reaches the service's socket in it) and the database files
// are 0600. A folder or file of another user is refused, never used; the modes of a machine
// made before are narrowed.
DWORD PrepareFiles(const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    const uid_t me = ::geteuid();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) {
        return ERROR_ACCESS_DENIED;
    }
    if ((st.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    // The database is made when missing; its log and index only when present (SQLite makes them
    // with the database's mode and owner). Each must be the owner's regular file and gets 0600,
    // whatever its mode was.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const bool main = *suffix == 0;
        auto opened = owner::OpenOwnersFile(path + suffix, main);
        if (opened.ok()) {
            ::close(opened.value);
            continue;
        }
        if (main ||
            (opened.error != ERROR_FILE_NOT_FOUND && opened.error != ERROR_PATH_NOT_FOUND)) {
            return opened.error;
        }
    }
    return ERROR_SUCCESS;
}

// The connections this process has open, by database path. SQLite's locks on the database, its
// WAL and its shared-memory index are POSIX record locks, which belong to the process: closing
// any descriptor of one of these files drops every lock the process holds on it, those of its
// open connections too. A process that lost them looks gone to the others; the last of them to
// close deletes the WAL and the index, and this process's connections write on into the deleted
// files, so every later change is lost. The files are therefore checked through descriptors of
// their own (PrepareFiles) only while this process has no connection to them, and the check and
// the open are one step for the threads of this process.
//
// The owner-writes lock (OwnerWrites.h) is one descriptor per database for the process, open
// while it has connections: its record locks are the process's, and closing it drops them.
struct OpenConnections {
    std::mutex lock;
    std::map<std::string, int> count;
    std::map<std::string, int> ownerLock;
    std::set<std::string> rebuilt;  // databases this process has tried to rebuild
};

OpenConnections& Connections() {
    static auto* connections = new OpenConnections;  // outlives the threads' connections
    return *connections;
}

struct ThreadConnection {
    std::unique_ptr<Database> db;
    pid_t pid = 0;
    ~ThreadConnection() {
        if (pid != ::getpid()) {
            (void)db.release();  // a connection inherited through fork belongs to the parent
        }
    }
};

thread_local ThreadConnection t_connection;

// The registry runs a few dozen texts; a bound on kept statements guards against any caller
// that builds its texts.
constexpr size_t kMaxKeptStatements = 64;

// Free pages beyond this go back to the file system after a change, and the write-ahead log is
// cut back to this after it was copied into the database: space a large value took comes back
// once it is deleted.
constexpr int64_t kKeptFreeBytes = 1 << 20;
constexpr int64_t kKeptLogBytes = 4 << 20;

// Giving free space back that failed leaves the database as it was: a later change (or, for a
// database made before free space was given back, the next process) tries again. Said once per
// process.
void ReportSpaceKept(const std::string& path, DWORD error) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::fprintf(stderr,
                     "The registry database %s keeps the space of deleted data: giving it back "
                     "failed (error %u); it is tried again later.\n",
                     path.c_str(), static_cast<unsigned>(error));
    });
}

}  // namespace

namespace {
std::atomic<uint64_t> g_statements{0};
}  // namespace

uint64_t StatementsRun() {
    return g_statements.load(std::memory_order_relaxed);
}

Statement::Statement(Database& db, const char* sql) : stmt_(db.Take(sql, &prepared_)), owner_(db) {
    g_statements.fetch_add(1, std::memory_order_relaxed);
}
Statement::~Statement() {
    owner_.GiveBack(stmt_);
}
Statement& Statement::Bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}
Statement& Statement::Bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}
Statement& Statement::BindBlob(int index, const void* data, size_t size) {
    if (size == 0) {
        sqlite3_bind_zeroblob(stmt_, index, 0);  // an empty value, not NULL
    } else {
        sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
    }
    return *this;
}
Statement& Statement::BindNull(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}
int Statement::Step() {
    return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_);
}
int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}
std::string Statement::Text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    return p == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, column));
}
std::vector<BYTE> Statement::Blob(int column) const {
    const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    return p == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(p, p + n);
}
bool Statement::IsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

DWORD Win32ErrorFromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_REGISTRY_CORRUPT;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

Result<std::string> RegistryDatabasePath() {
    return MachinePath("registry/registry.db");
}

Result<Database*> Database::ForThisThread() {
    using R = Result<Database*>;
    auto path = RegistryDatabasePath();
    if (!path.ok()) {
        return R::Fail(path.error);
    }
    if (t_connection.db && t_connection.pid == ::getpid() &&
        t_connection.db->path() == path.value) {
        return R::Ok(t_connection.db.get());
    }
    if (t_connection.pid != ::getpid()) {
        (void)t_connection.db.release();  // inherited through fork: never touch it here
    }
    t_connection.db.reset();
    std::unique_ptr<Database> db;
    {
        OpenConnections& open = Connections();
        std::lock_guard<std::mutex> guard(open.lock);
        if (open.count[path.value] == 0) {
            if (DWORD e = PrepareFiles(path.value)) {
                return R::Fail(e);
            }
            auto lock = owner::OpenLock(path.value);
            if (!lock.ok()) {
                return R::Fail(lock.error);
            }
            open.ownerLock[path.value] = lock.value;
        }
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(path.value.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_close(raw);
            return R::Fail(Win32ErrorFromSqlite(rc));
        }
        db.reset(new Database(raw, path.value, open.ownerLock[path.value]));
        ++open.count[path.value];
    }
    sqlite3_busy_handler(db->handle(), BusyHandler, nullptr);
    // The write-ahead log and its index stay when the last connection closes (the log cut to
    // nothing): made once while the volume had room, they let a root process read the registry
    // on a volume another user filled since, where making them again would fail. A write there
    // fails with the disk's error and changes nothing.
    int keepLog = 1;
    if (int rc = sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keepLog)) {
        return R::Fail(Win32ErrorFromSqlite(rc));
    }
    {
        // A fresh file gives its freed pages back: the mode is set before anything is written to
        // it (on a file with content, setting it would be a write). Should that fail, the file's
        // first rebuild sets it (GiveBackFreeSpace).
        std::lock_guard<std::mutex> guard(ProcessWriteLock());
        if (db->Number("PRAGMA page_count") == 0) {
            (void)db->Exec("PRAGMA auto_vacuum=INCREMENTAL");
        }
        // Switching a fresh file to WAL answers "busy" at once, without the busy handler, while
        // another connection opens it: connections of this process take turns, and one that
        // meets another process's connection tries again.
        DWORD e = db->Exec("PRAGMA journal_mode=WAL");
        for (int attempts = 0; e == ERROR_BUSY && attempts < kBusyTimeoutMs; ++attempts) {
            ::usleep(1000);
            e = db->Exec("PRAGMA journal_mode=WAL");
        }
        if (e != ERROR_SUCCESS) {
            return R::Fail(e);
        }
    }
    const std::string logLimit = "PRAGMA journal_size_limit=" + std::to_string(kKeptLogBytes);
    for (const char* pragma :
         {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON", logLimit.c_str()}) {
        if (DWORD e = db->Exec(pragma)) {
            return R::Fail(e);
        }
    }
    if (!SchemaIsCurrent(*db)) {
        if (DWORD e = db->Write([&] { return CreateSchema(*db); })) {
            return R::Fail(e);
        }
    }
    if (DWORD e = db->GiveBackFreeSpace()) {
        ReportSpaceKept(path.value, e);
    }
    t_connection.db = std::move(db);
    t_connection.pid = ::getpid();
    return R::Ok(t_connection.db.get());
}

Database::~Database() {
    for (auto& [sql, stmt] : kept_) {
        sqlite3_finalize(stmt);  // a connection with statements left would not close
    }
    kept_.clear();
    OpenConnections& open = Connections();
    std::lock_guard<std::mutex> guard(open.lock);
    sqlite3_close(db_);
    if (auto it = open.count.find(path_); it != open.count.end() && --it->second == 0) {
        open.count.erase(it);
        if (auto lock = open.ownerLock.find(path_); lock != open.ownerLock.end()) {
            ::close(lock->second);
            open.ownerLock.erase(lock);
        }
    }
}

sqlite3_stmt* Database::Take(const char* sql, int* result) {
    *result = SQLITE_OK;
    if (auto it = kept_.find(sql); it != kept_.end()) {
        sqlite3_stmt* stmt = it->second;
        kept_.erase(it);
        return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    *result = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (*result != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    if (stmt == nullptr) {
        *result = SQLITE_MISUSE;  // no statement in the text
    }
    return stmt;
}

void Database::GiveBack(sqlite3_stmt* stmt) {
    if (stmt == nullptr) {
        return;
    }
    // A reset statement holds no lock and no snapshot: its next run reads the database anew.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (kept_.size() < kMaxKeptStatements && kept_.emplace(sqlite3_sql(stmt), stmt).second) {
        return;
    }
    sqlite3_finalize(stmt);  // one of this text is kept already (nested use), or enough are
}

DWORD Database::Exec(const char* sql) {
    Statement statement(*this, sql);
    if (!statement.ok()) {
        return Win32ErrorFromSqlite(statement.prepareResult());
    }
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) {
        rc = statement.Step();
    }
    return Win32ErrorFromSqlite(rc);
}

DWORD Database::Transaction(const char* begin, const std::function<DWORD()>& work, bool* gaveWay) {
    // Inside a transaction already (one that makes several calls one change), the work runs in
    // a savepoint: its failure undoes only its own part, and the outer commit keeps the rest.
    const bool nested = sqlite3_get_autocommit(db_) == 0;
    if (DWORD e = Exec(nested ? "SAVEPOINT nested" : begin)) {
        return e;
    }
    if (gaveWay != nullptr && !nested && owner::Waiting(ownerLock_)) {
        // An owner's write came while this one waited for SQLite's lock: it goes first.
        *gaveWay = true;
        return Exec("ROLLBACK");
    }
    const auto undo = [&] {
        Exec(nested ? "ROLLBACK TO nested" : "ROLLBACK");
        if (nested) {
            Exec("RELEASE nested");
        }
    };
    DWORD result = ERROR_INTERNAL_ERROR;
    try {
        result = work();
    } catch (...) {
        undo();
        throw;
    }
    if (result != ERROR_SUCCESS) {
        undo();
        return result;
    }
    if (DWORD e = Exec(nested ? "RELEASE nested" : "COMMIT")) {
        undo();
        return e;
    }
    return ERROR_SUCCESS;
}

DWORD Database::Write(const std::function<DWORD()>& work) {
    if (sqlite3_get_autocommit(db_) == 0) {
        return Transaction("BEGIN IMMEDIATE", work);  // this thread holds the write already
    }
    std::lock_guard<std::mutex> guard(ProcessWriteLock());
    const DWORD e = t_givesWayToOwner ? WriteAfterOwner(work) : WriteAsOwner(work);
    if (DWORD kept = e == ERROR_SUCCESS ? GiveBackFreePages() : ERROR_SUCCESS) {
        ReportSpaceKept(path_, kept);
    }
    return e;
}

DWORD Database::WriteAsOwner(const std::function<DWORD()>& work) {
    owner::Announce(ownerLock_);
    const DWORD e = Transaction("BEGIN IMMEDIATE", work);
    owner::Done(ownerLock_);
    return e;
}

DWORD Database::WriteAfterOwner(const std::function<DWORD()>& work) {
    // As long as a writer waits for SQLite's lock, in all: the owner's writes back to back hold
    // the service's for no longer than another process's one transaction could.
    for (int budget = kBusyTimeoutMs;;) {
        if (!owner::AwaitNone(ownerLock_, budget)) {
            ReportOwnerKeptWriting(path_);
            return ERROR_BUSY;
        }
        bool gaveWay = false;
        const DWORD e = Transaction("BEGIN IMMEDIATE", work, &gaveWay);
        if (!gaveWay) {
            return e;
        }
    }
}

int64_t Database::Number(const char* pragma) {
    Statement s(*this, pragma);  // reset again when it goes, so it holds no snapshot
    return s.ok() && s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

bool Database::ManyFreePages() {
    return Number("PRAGMA freelist_count") * Number("PRAGMA page_size") >= kKeptFreeBytes;
}

DWORD Database::GiveBackFreePages() {
    if (!ManyFreePages()) {
        return ERROR_SUCCESS;
    }
    if (DWORD e = Exec("PRAGMA incremental_vacuum")) {
        return e;
    }
    ShrinkFiles();
    return ERROR_SUCCESS;
}

void Database::ShrinkFiles() {
    // The file shrinks when the log is copied back into it; a reader still using the log keeps
    // it for now (no waiting for it here), and a later change's copy shrinks it then.
    sqlite3_busy_handler(db_, nullptr, nullptr);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_handler(db_, BusyHandler, nullptr);
}

DWORD Database::GiveBackFreeSpace() {
    // The pragma answers what the connection read last, so a read of the file comes first.
    auto incremental = [this] {
        Number("PRAGMA user_version");
        return Number("PRAGMA auto_vacuum") == 2;
    };
    if (incremental() && !ManyFreePages()) {
        return ERROR_SUCCESS;  // the common case: nothing to do, and no writer waits for it
    }
    std::lock_guard<std::mutex> guard(ProcessWriteLock());
    if (incremental()) {
        return GiveBackFreePages();
    }
    {
        // A rebuild reads and writes the whole file: one try per process.
        OpenConnections& open = Connections();
        std::lock_guard<std::mutex> once(open.lock);
        if (!open.rebuilt.insert(path_).second) {
            return ERROR_SUCCESS;
        }
    }
    if (DWORD e = Exec("PRAGMA auto_vacuum=INCREMENTAL")) {
        return e;
    }
    if (DWORD e = Exec("VACUUM")) {
        return e;
    }
    ShrinkFiles();
    return ERROR_SUCCESS;
}

DWORD Database::Read(const std::function<DWORD()>& work) {
    return Transaction("BEGIN", work);
}

DWORD RunInOneTransaction(const std::function<DWORD()>& work) {
    if (service::ThroughService()) {
        return service::RunInOneTransaction(work);
    }
    const Result<Database*> db = Database::ForThisThread();
    if (!db.ok()) {
        return db.error;
    }
    return db.value->Write(work);
}

ScopedServiceWrites::ScopedServiceWrites() {
    t_givesWayToOwner = true;
}

ScopedServiceWrites::~ScopedServiceWrites() {
    t_givesWayToOwner = false;
}

}  // namespace win32::registry

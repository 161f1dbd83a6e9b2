// The registry's store: one SQLite database under the machine root, opened by the processes of
// the machine's owner alone (the registry service serves everyone else; see registry/Service.h).
// Each thread keeps its own connection (WAL mode, a busy timeout, foreign keys on); every change
// runs in one IMMEDIATE transaction, so concurrent writers queue instead of failing, and every
// read sees one consistent snapshot.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"

namespace win32::registry {

// Fixed ids of the two hive roots.
inline constexpr int64_t kMachineRootId = 1;  // HKEY_LOCAL_MACHINE
inline constexpr int64_t kUsersRootId = 2;    // HKEY_USERS

class Database;

// A prepared statement of one connection; binds and reads by 1-based / 0-based index. It is
// taken from the connection's kept statements and given back reset and unbound.
class WIN32_INTERNAL Statement {
public:
    Statement(Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, std::string_view text);
    Statement& BindBlob(int index, const void* data, size_t size);
    Statement& BindNull(int index);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    int64_t Int(int column) const;
    std::string Text(int column) const;
    std::vector<BYTE> Blob(int column) const;
    bool IsNull(int column) const;
    // The result of preparing it (SQLITE_OK when ok()).
    int prepareResult() const { return prepared_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    Database& owner_;
    int prepared_ = SQLITE_OK;
};

class WIN32_INTERNAL Database {
public:
    // The calling thread's connection to the current machine's registry, opened (and the
    // database created with its hive roots) on first use.
    static Result<Database*> ForThisThread();

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }

    // Runs `work` inside a transaction: IMMEDIATE for writes (so writers never deadlock),
    // deferred for reads; a savepoint when this connection is in a transaction already. A
    // non-zero result from `work`, or a failed commit, rolls back. The owner's writes go ahead
    // of those a ScopedServiceWrites thread makes (see registry/OwnerWrites.h): such a write
    // waits while an owner's write waits or runs, and answers ERROR_BUSY when that lasts as
    // long as a writer waits for SQLite's lock.
    DWORD Write(const std::function<DWORD()>& work);
    DWORD Read(const std::function<DWORD()>& work);

    // Runs one statement, its rows ignored; a Win32 error for a failure.
    DWORD Exec(const char* sql);

    // Gives the file's free pages back to the file system. A database that keeps the space of
    // deleted data (one made before it was given back) is rebuilt, so that it gives it back from
    // then on; a process tries that once.
    DWORD GiveBackFreeSpace();

    ~Database();

private:
    friend class Statement;
    Database(sqlite3* db, std::string path, int ownerLock)
        : db_(db), path_(std::move(path)), ownerLock_(ownerLock) {}
    // With `gaveWay`, a write that finds an owner's write waiting once it holds SQLite's lock
    // gives the lock back before its work, and sets it (see OwnerWrites.h).
    DWORD Transaction(const char* begin, const std::function<DWORD()>& work,
                      bool* gaveWay = nullptr);
    // A write of the owner's processes, and one of the registry service's for another user.
    DWORD WriteAsOwner(const std::function<DWORD()>& work);
    DWORD WriteAfterOwner(const std::function<DWORD()>& work);
    // After a change that left many pages free: gives them back to the file system.
    DWORD GiveBackFreePages();
    bool ManyFreePages();
    // Copies the log into the database file, which gives the file's unused end back, and cuts
    // the log; without waiting for readers (it is done later then).
    void ShrinkFiles();
    // The one number a pragma answers (0 when it fails).
    int64_t Number(const char* pragma);
    // A kept statement of this text, or a new one; nullptr with the SQLite result on failure.
    sqlite3_stmt* Take(const char* sql, int* result);
    // Keeps a statement for the next use of its text (one per text), else finalizes it.
    void GiveBack(sqlite3_stmt* stmt);

    sqlite3* db_;
    std::string path_;
    int ownerLock_;  // the process's, shared by its connections to this database
    // Statements of this connection only: a statement lives and dies with its connection.
    std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

// Marks the writes of this thread, while it lives, as the registry service's for another user:
// they give way to the owner's processes' writes.
class WIN32_INTERNAL ScopedServiceWrites {
public:
    ScopedServiceWrites();
    ~ScopedServiceWrites();
    ScopedServiceWrites(const ScopedServiceWrites&) = delete;
    ScopedServiceWrites& operator=(const ScopedServiceWrites&) = delete;
};

// Runs `work` (calls of the registry's operations on this thread) as one change: when it answers
// an error, or a write fails to commit, nothing it did stays. Calls inside run in savepoints.
[[nodiscard]] WIN32_INTERNAL DWORD RunInOneTransaction(const std::function<DWORD()>& work);

// How many statements this process's registry connections have prepared or taken to run (each
// operation on the stored rows runs one or more): the measure of the store's work that tests
// count.
WIN32_INTERNAL uint64_t StatementsRun();

// The Win32 error for an SQLite result code (busy stays busy, a full disk stays full, ...).
WIN32_INTERNAL DWORD Win32ErrorFromSqlite(int rc);

// The registry database's path under the current machine root.
WIN32_INTERNAL Result<std::string> RegistryDatabasePath();

}  // namespace win32::registry

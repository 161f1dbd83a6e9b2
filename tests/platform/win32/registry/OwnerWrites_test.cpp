// The owner's writes go ahead of the registry service's: a write the service makes for another
// user waits while one of the owner's processes waits to write. The service's side runs here on
// a thread marked as the service's (as its connection threads are); the owner's writers and the
// holders of SQLite's lock are processes of their own. Every order is made by pipes and by the
// owner-writes lock's state, never by a clock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/win32/registry/RegistryTestSupport.h"
#include "registry/Database.h"
#include "registry/OwnerWrites.h"
#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"

namespace {

using regtest::Create;
using regtest::Key;
using win32::registry::Database;

class OwnerWritesTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Order", key), 0);
        auto db = Database::ForThisThread();
        ASSERT_TRUE(db.ok());
        db_ = db.value;
    }
    std::string DbPath() const { return root() + "/registry/registry.db"; }

    // Waits until a process of the owner says it waits or writes; false when none did within
    // the bound (a failure, not a figure).
    bool AwaitOwnerWaiting() const {
        auto lock = win32::registry::owner::OpenLock(DbPath());
        if (!lock.ok()) {
            return false;
        }
        bool waiting = false;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !waiting && std::chrono::steady_clock::now() < until;) {
            waiting = win32::registry::owner::Waiting(lock.value);
            std::this_thread::yield();
        }
        ::close(lock.value);  // this process holds no lock on it: closing drops nothing
        return waiting;
    }

    // Whether the owner's value is there, read in a write of the service's: what ran first.
    static bool OwnersValueThere() {
        Key key;
        return regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\Order", key, KEY_READ) == 0 &&
               regtest::Query(key.get(), u"owner").error == ERROR_SUCCESS;
    }

    Database* db_ = nullptr;
};

// As an owner's process: once told, writes its value directly (0 when it did).
int OwnersWrite(zeltest::ForkedProcess& self) {
    self.WaitForGo();
    Key key;
    if (regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\Order", key) != 0) {
        return 1;
    }
    return regtest::SetDword(key.get(), u"owner", 1) == 0 ? 0 : 2;
}

TEST_F(OwnerWritesTest, AnOwnersWriteGoesAheadOfTheServicesNextWriteBackToBack) {
    zeltest::ForkedProcess owner(OwnersWrite);
    win32::registry::ScopedServiceWrites service;
    // The service holds SQLite's lock; the owner's process comes and waits for it.
    bool waited = false;
    ASSERT_EQ(db_->Write([&]() -> DWORD {
        owner.Go();
        waited = AwaitOwnerWaiting();
        return ERROR_SUCCESS;
    }),
              0u);
    ASSERT_TRUE(waited);
    // The service's next write, straight after its commit, comes after the owner's.
    bool there = false;
    ASSERT_EQ(db_->Write([&]() -> DWORD {
        there = OwnersValueThere();
        return ERROR_SUCCESS;
    }),
              0u);
    EXPECT_TRUE(there);
    EXPECT_EQ(owner.Join(), 0);
}

TEST_F(OwnerWritesTest, AServiceWriteWaitingForTheLockGivesWayToAnOwnersWriteThatCameLater) {
    // Another process holds SQLite's lock, as any writer may.
    const std::string path = DbPath();
    zeltest::ForkedProcess holder([&path](zeltest::ForkedProcess& self) {
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return 1;
        }
        self.Report();
        self.WaitForGo();
        sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        return 0;
    });
    zeltest::ForkedProcess owner(OwnersWrite);  // forked before this process has a thread more
    ASSERT_EQ(holder.AwaitReport(), 'r');

    // The service's write asks for the lock first (or, should its thread start late, meets the
    // owner's waiting): either way it runs after the owner's.
    bool there = false;
    DWORD served = ERROR_INTERNAL_ERROR;
    std::thread serviceThread([&] {
        win32::registry::ScopedServiceWrites service;
        auto db = Database::ForThisThread();
        served = db.ok() ? db.value->Write([&]() -> DWORD {
            there = OwnersValueThere();
            return ERROR_SUCCESS;
        })
                         : db.error;
    });
    owner.Go();
    const bool waited = AwaitOwnerWaiting();
    holder.Go();
    serviceThread.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(served, 0u);
    EXPECT_TRUE(there);
    EXPECT_EQ(owner.Join(), 0);
    EXPECT_EQ(holder.Join(), 0);
}

TEST_F(OwnerWritesTest, TheLockFileIsTheOwnersAloneAndAnotherKindIsRefused) {
    auto lock = win32::registry::owner::OpenLock(DbPath());
    ASSERT_TRUE(lock.ok());
    struct stat st {};
    ASSERT_EQ(::fstat(lock.value, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::close(lock.value);
    // A link put in its place is never followed.
    const std::string other = root() + "/elsewhere";
    const std::string path = root() + "/registry/owner-writes.lock";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
    auto refused = win32::registry::owner::OpenLock(DbPath());
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NE(::access(other.c_str(), F_OK), 0);
}

}  // namespace

// Contract tests of named mutexes and events across two real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "etw/sessions.h"
#include "support/ForkedProcess.h"
#include "support/OtherUser.h"
#include "support/MachineRootFixture.h"

namespace {

using zeltest::ForkedProcess;

// Checks named mutexes and events across real processes. ForkedProcess children do their part and
// then Report, which the parent sees as 'r' from AwaitReport. A child may hold its state until Go,
// or be Killed. Join returns the child's exit code, and each distinct code marks which step
// failed. The tests cover create versus open, abandoned mutexes, manual-reset events,
// WaitForMultipleObjects indices, object lifetime and file modes. The last two tests run only as
// root and check that a nobody process can neither take global names first, stall root on lock
// files, nor redirect root's session folder.
class NamedObjectsTest : public zeltest::MachineTest {
protected:
    // Any non-null descriptor makes a create of an existing object fail.
    SECURITY_ATTRIBUTES WithDescriptor() {
        // Points at the fixture's own buffer, which stays valid for the whole test.
        return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
    }

private:
    // A zeroed 64-byte buffer used as the descriptor.
    unsigned char descriptor_[64] = {};
};

TEST_F(NamedObjectsTest, SecondCreateWithDescriptorFailsAndOpenSucceeds) {
    // The child is the first creator, so it expects ERROR_SUCCESS. It keeps the mutex open until
    // Go.
    ForkedProcess owner([](ForkedProcess& self) {
        unsigned char descriptor[64] = {};
        SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, FALSE};
        HANDLE mutex = CreateMutexW(&sa, FALSE, u"Global\\ZelRunnerLock");
        if (mutex == nullptr || GetLastError() != ERROR_SUCCESS) {
            return 1;
        }
        self.Report();
        self.WaitForGo();
        return CloseHandle(mutex) ? 0 : 2;
    });
    ASSERT_EQ(owner.AwaitReport(), 'r');

    SECURITY_ATTRIBUTES sa = WithDescriptor();
    // The name exists and a descriptor is given, so the create is refused with ERROR_ACCESS_DENIED
    // instead of opening the existing object.
    EXPECT_EQ(CreateMutexW(&sa, FALSE, u"Global\\ZelRunnerLock"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\ZelRunnerLock");
    ASSERT_NE(opened, nullptr);

    // Without attributes, a create of an existing name opens it and reports ERROR_ALREADY_EXISTS.
    HANDLE again = CreateMutexW(nullptr, FALSE, u"Global\\ZelRunnerLock");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    owner.Go();
    EXPECT_EQ(owner.Join(), 0);
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_TRUE(CloseHandle(again));
}

TEST_F(NamedObjectsTest, MutexOfKilledOwnerIsAbandonedToTheNextWaiter) {
    ForkedProcess owner([](ForkedProcess& self) {
        // TRUE makes the child the owner as soon as the mutex is created.
        HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Global\\ZelAbandoned");
        if (mutex == nullptr) {
            return 1;
        }
        self.Report();
        self.WaitForGo();  // killed while it owns the mutex
        return 0;
    });
    ASSERT_EQ(owner.AwaitReport(), 'r');
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\ZelAbandoned");
    ASSERT_NE(mutex, nullptr);
    // A zero timeout while the child owns the mutex gives WAIT_TIMEOUT.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A waiter blocked before the owner dies is handed the mutex as abandoned.
    std::atomic<DWORD> result{0xDEAD};
    // The waiter blocks for up to 10 s, then releases the mutex so the main thread can take it
    // below.
    std::thread waiter([&] {
        result = WaitForSingleObject(mutex, 10000);
        ReleaseMutex(mutex);
    });
    // The child is killed while it still owns the mutex, so the blocked waiter receives it as
    // abandoned.
    owner.Kill();
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_ABANDONED));

    // Once taken, the abandonment is over: the next wait is an ordinary one.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST_F(NamedObjectsTest, MutexOfOwnerThatExitsWithoutReleasingIsAbandoned) {
    // Created unowned by the parent. The child takes it with a zero wait and exits without
    // releasing it.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\ZelExited");
    ASSERT_NE(mutex, nullptr);
    ForkedProcess owner([](ForkedProcess&) {
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\ZelExited");
        return m != nullptr && WaitForSingleObject(m, 0) == WAIT_OBJECT_0 ? 0 : 1;
    });
    ASSERT_EQ(owner.Join(), 0);
    // The parent's take reports WAIT_ABANDONED but still makes the parent the owner, which is why
    // the release succeeds.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST_F(NamedObjectsTest, ManualResetEventSetInOneProcessWakesWaitersInAnotherAndStaysSet) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\ZelAbort");
    ASSERT_NE(event, nullptr);
    // Both children run this same lambda. Exit 2 means the 10-second wait ended without the event
    // being set.
    auto waiter = [](ForkedProcess& self) {
        HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\ZelAbort");
        if (opened == nullptr) {
            return 1;
        }
        self.Report();
        return WaitForSingleObject(opened, 10000) == WAIT_OBJECT_0 ? 0 : 2;
    };
    ForkedProcess first(waiter);
    ForkedProcess second(waiter);
    ASSERT_EQ(first.AwaitReport(), 'r');
    ASSERT_EQ(second.AwaitReport(), 'r');

    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(first.Join(), 0);
    EXPECT_EQ(second.Join(), 0);
    // A manual-reset event stays set: two zero-timeout waits both succeed until ResetEvent.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));

    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(event);
}

TEST_F(NamedObjectsTest, WaitForMultipleObjectsAnswersTheIndexOfTheObjectThatWasReady) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\ZelMultiEvent");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\ZelMultiMutex");
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mutex, nullptr);
    const HANDLE both[] = {event, mutex};

    // Held by another process, the mutex is not ready; the unset event neither.
    ForkedProcess holder([](ForkedProcess& self) {
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\ZelMultiMutex");
        if (m == nullptr || WaitForSingleObject(m, 0) != WAIT_OBJECT_0) {
            return 1;
        }
        self.Report();
        self.WaitForGo();
        return ReleaseMutex(m) ? 0 : 2;
    });
    ASSERT_EQ(holder.AwaitReport(), 'r');
    // Waiting for any of the two: the event is unset and the mutex is held by the child, so the 5
    // ms wait times out.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(event));
    // Only the event is ready, so the answer is its index, 0.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // Waiting for all still times out because the mutex is held; the set event is not used up.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5), static_cast<DWORD>(WAIT_TIMEOUT));

    holder.Go();
    ASSERT_EQ(holder.Join(), 0);
    ASSERT_TRUE(ResetEvent(event));
    // With the event reset and the child's mutex released, index 1 is ready. The wait made the
    // parent the owner, so it releases the mutex next.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
    EXPECT_TRUE(ReleaseMutex(mutex));

    // Waiting for all takes every object together.
    ASSERT_TRUE(SetEvent(event));
    // Waiting for all takes the set event and the free mutex together, and leaves the parent
    // owning the mutex.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(mutex));

    // An abandoned mutex answers WAIT_ABANDONED_0 + its index.
    ForkedProcess dies([](ForkedProcess& self) {
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\ZelMultiMutex");
        if (m == nullptr || WaitForSingleObject(m, 0) != WAIT_OBJECT_0) {
            return 1;
        }
        self.Report();
        self.WaitForGo();
        return 0;
    });
    ASSERT_EQ(dies.AwaitReport(), 'r');
    dies.Kill();
    // Joined so the child has surely ended before the parent waits.
    dies.Join();
    ASSERT_TRUE(ResetEvent(event));
    // The mutex at index 1 is abandoned, so the answer is WAIT_ABANDONED_0 + 1. The parent now
    // owns it and releases it.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000),
              static_cast<DWORD>(WAIT_ABANDONED_0 + 1));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(event);
    CloseHandle(mutex);
}

TEST_F(NamedObjectsTest, ObjectIsGoneOnceTheLastHandleCloses) {
    // An auto-reset event, set below through the first handle.
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, u"Global\\ZelLifetime");
    HANDLE second = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\ZelLifetime");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(SetEvent(first));
    ASSERT_TRUE(CloseHandle(first));
    // Still held through the second handle, with its state.
    HANDLE third = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\ZelLifetime");
    ASSERT_NE(third, nullptr);
    // The set state survived the close of the first handle, because the second handle kept the
    // object alive.
    EXPECT_EQ(WaitForSingleObject(third, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(second);
    CloseHandle(third);
    // After the last handle closes, the name no longer exists and the open fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\ZelLifetime"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A new object of that name starts afresh.
    HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, u"Global\\ZelLifetime");
    // ERROR_SUCCESS shows that this is a new creation, not an open, and the new event starts
    // unset.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(fresh);
}

TEST_F(NamedObjectsTest, HandlesOfAProcessThatDiedAreReleased) {
    ForkedProcess creator([](ForkedProcess&) {
        // Ends without closing its handle.
        return CreateEventW(nullptr, TRUE, TRUE, u"Global\\ZelOrphan") != nullptr ? 0 : 1;
    });
    ASSERT_EQ(creator.Join(), 0);
    // The event was created set, yet it is gone once the child has exited, so a dead process's
    // handles are released.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\ZelOrphan"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"Global\\ZelOrphan");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(fresh);
}

TEST_F(NamedObjectsTest, ObjectFilesAreNotAccessibleToAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\ZelPrivate");
    ASSERT_NE(mutex, nullptr);
    // A "Global\" name maps to a file under root()/kernel/objects/global, named by the part after
    // the prefix.
    const std::string file = root() + "/kernel/objects/global/ZelPrivate";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the creating user may read or write the object's file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Let the other user reach the folder, so only the object's own mode keeps it out.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);

    // The path is captured by copy for the child. Exit 10 means the drop to nobody failed. Exits 1
    // to 3 mean, in turn, that the direct open did not fail with EACCES, that the open by name
    // succeeded, or that it failed with an error other than ERROR_ACCESS_DENIED.
    ForkedProcess other([file](ForkedProcess&) {
        if (!zeltest::BecomeNobody()) {
            return 10;
        }
        if (::open(file.c_str(), O_RDWR) >= 0 || errno != EACCES) {
            return 1;
        }
        if (OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\ZelPrivate") != nullptr) {
            return 2;
        }
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 3;
    });
    EXPECT_EQ(other.Join(), 0);
    CloseHandle(mutex);
}

// Another user can neither take a global name before root nor stall root on a lock: it holds
// every lock file of the machine it can open (and plants root's lock file in the session
// folder it may write), and root's object creation and trace events go on.
TEST_F(NamedObjectsTest, AnotherUserCannotSquatGlobalNamesOrStallRootOnALock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    // Created by root first, so root's global and session object folders already exist when the
    // child starts holding and planting in them.
    HANDLE warmup = CreateEventW(nullptr, TRUE, FALSE, u"Global\\ZelWarmup");
    ASSERT_NE(warmup, nullptr);
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, u"ZelWarmupLocal");
    ASSERT_NE(local, nullptr);
    GUID provider{0x5c1d4e2a, 0x1b3c, 0x4d5e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};
    const auto session = win32::etw::StartSession(provider, 5, 0);
    ASSERT_TRUE(session.ok());
    // The trace folders are opened to others, so the child's walk can reach and lock the files in
    // them.
    ASSERT_EQ(::chmod((root() + "/etw").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root() + "/etw/sessions").c_str(), 0755), 0);

    const std::string objects = root() + "/kernel/objects";
    ForkedProcess other([&](ForkedProcess& self) {
        // The group is set before the user; after setuid to 65534 the process could no longer
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return 10;
        }
        if (CreateEventW(nullptr, TRUE, FALSE, u"Global\\Squat1") != nullptr ||
            GetLastError() != ERROR_ACCESS_DENIED) {
            return 1;
        }
        // Creating the object's file directly in the global folder must fail too.
        if (::open((objects + "/global/Squat1").c_str(), O_RDWR | O_CREAT, 0666) >= 0) {
            return 2;
        }
        // Hold what can be held; plant root's lock file where this user may write.
        std::vector<int> held;
        // Walks the whole machine root, skipping folders it cannot read. Every entry it can open
        // and lock exclusively without blocking is kept open until the child exits.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 root(), std::filesystem::directory_options::skip_permission_denied)) {
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                held.push_back(fd);
            }
        }
        for (const auto& entry : std::filesystem::directory_iterator(objects)) {
            // ".lock-0" is the folder lock name that uid 0 would use, following the ".lock-" plus
            // euid pattern of the folder-lock test.
            const std::string planted = entry.path().string() + "/.lock-0";
            const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT, 0666);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                held.push_back(fd);
            }
        }
        // Reported only after every lock it could get is held, so root's work below runs against
        // all of them.
        self.Report();
        self.WaitForGo();
        return 0;
    });
    ASSERT_EQ(other.AwaitReport(), 'r');

    // Guarded so a stall fails the test instead of hanging it.
    auto work = std::async(std::launch::async, [&] {
        // Root's create of the name must make a new object, not open one of the child's, and its
        // file must belong to uid 0.
        HANDLE squat = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Squat1");
        const DWORD created = GetLastError();
        struct stat st {};
        const bool rootsOwn =
            ::stat((objects + "/global/Squat1").c_str(), &st) == 0 && st.st_uid == 0;
        HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"ZelSecondLocal");
        win32::etw::StoredEvent event;
        event.header.assign(48, 0);
        const DWORD traced = win32::etw::AppendEvent(session.value, event);
        // One flag covers all three kinds of work: the global create, the local create, and the
        // trace append.
        const bool ok = squat != nullptr && created != ERROR_ALREADY_EXISTS && rootsOwn &&
                        second != nullptr && traced == ERROR_SUCCESS;
        CloseHandle(squat);
        CloseHandle(second);
        return ok;
    });
    // Go is sent whether or not the work finished, so the child always exits and can be joined.
    const bool finished = work.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    other.Go();
    EXPECT_EQ(other.Join(), 0);
    ASSERT_TRUE(finished) << "root was stalled by another user's lock";
    EXPECT_TRUE(work.get());
    const auto events = win32::etw::ReadEvents(session.value);
    ASSERT_TRUE(events.ok());
    // Exactly one event, the one appended while the child held its locks.
    EXPECT_EQ(events.value.size(), 1u);
    EXPECT_EQ(win32::etw::StopSession(session.value), 0u);
    CloseHandle(local);
    CloseHandle(warmup);
}

// A session's folder in the objects folder, which every user may add to, is root's for root: a
// link, a file or a folder another user put at its name first is moved aside, never made or
// locked through, and root's object lands in a sticky folder of root's.
TEST_F(NamedObjectsTest, RootNeverMakesObjectsThroughWhatAUserPutAtItsSessionFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // Creating and closing one local event makes the session folder exist. The loop then finds it
    // by its "session-" prefix; if there are several, the last one listed is kept.
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"ZelFindSession");
    ASSERT_NE(first, nullptr);
    CloseHandle(first);
    const std::string objects = root() + "/kernel/objects";
    std::string session;
    for (const auto& entry : std::filesystem::directory_iterator(objects)) {
        if (entry.path().filename().string().rfind("session-", 0) == 0) {
            session = entry.path().string();
        }
    }
    ASSERT_FALSE(session.empty());
    const std::string elsewhere = root() + "/elsewhere";
    // A folder owned by nobody, the target of the planted link. It must stay empty, which shows
    // root never created anything through the link.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(::chown(elsewhere.c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
    // lchown changes the owner of a symlink itself rather than of its target.
    const auto giveAway = [](const std::string& path) {
        ASSERT_EQ(::lchown(path.c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
    };
    const struct {
        const char* what;
        std::function<void(const std::string& at)> place;
    } planted[] = {
        {"link to a folder of the user's",
         [&](const std::string& at) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0);
             giveAway(at);
         }},
        {"folder of the user's",
         [&](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0777), 0);
             giveAway(at);
         }},
        {"file of the user's",
         [&](const std::string& at) {
             const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             ASSERT_GE(fd, 0);
             ::close(fd);
             giveAway(at);
         }},
    };
    for (const auto& c : planted) {
        SCOPED_TRACE(c.what);
        // Each case starts from nothing at the session folder's path, so every kind of planted
        // entry is tried alone.
        std::filesystem::remove_all(session);
        // The place lambdas use ASSERT, which only returns from the lambda, so a failed setup is
        // caught here.
        ASSERT_NO_FATAL_FAILURE(c.place(session));
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"ZelAfterPlanting");
        EXPECT_NE(event, nullptr) << GetLastError();
        struct stat st {};
        // lstat looks at the entry itself, so a link left in place could not pass as a folder.
        ASSERT_EQ(::lstat(session.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        // Afterwards the path must be a root-owned folder with mode 01777: writable by everyone,
        // but sticky.
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
        CloseHandle(event);
    }
}

}  // namespace

// No wait for a named object's locks is unbounded: a process of the same user that holds the
// state lock or the folder lock makes waits time out and other calls fail with ERROR_TIMEOUT.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <windows.h>

#include "synch/SharedObject.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace std::chrono_literals;

class LockWaitsTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        saved_ = win32::ObjectLockLimit();
        win32::SetObjectLockLimit(300ms);
    }
    void TearDown() override { win32::SetObjectLockLimit(saved_); }

    // Runs call on another thread; the held lock is let go after 60 s at the latest, so a wait
    // that were unbounded would show as a failure, not as a hung test.
    template <typename Call>
    auto WhileHeld(Call call, std::function<void()> release) {
        auto result = std::async(std::launch::async, call);
        const bool ended = result.wait_for(60s) == std::future_status::ready;
        release();
        EXPECT_TRUE(ended) << "the call waited for the held lock without bound";
        return result.get();
    }

private:
    std::chrono::milliseconds saved_{};
};

TEST_F(LockWaitsTest, AHeldStateLockEndsWaitsAtTheirTimeoutAndFailsOtherCalls) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"LockWaitsHeldState");
    ASSERT_NE(event, nullptr);
    auto where = win32::ObjectPathForName(u"LockWaitsHeldState");
    ASSERT_TRUE(where.ok());
    const int fd = ::open((where.value.folder + "/" + where.value.file).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* mapped =
        ::mmap(nullptr, win32::kObjectHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* state = static_cast<win32::SharedObjectState*>(mapped);

    // Held by this thread as another process of the user would hold it.
    ASSERT_EQ(pthread_mutex_lock(&state->lock), 0);
    bool held = true;
    auto release = [&] {
        if (held) {
            pthread_mutex_unlock(&state->lock);
            held = false;
        }
    };
    EXPECT_EQ(WhileHeld([&] { return WaitForSingleObject(event, 100); }, [] {}),
              DWORD(WAIT_TIMEOUT));
    HANDLE both[2] = {event, event};
    EXPECT_EQ(WhileHeld([&] { return WaitForMultipleObjects(1, both, FALSE, 0); }, [] {}),
              DWORD(WAIT_TIMEOUT));
    const auto setFailed = WhileHeld(
        [&] {
            const BOOL done = SetEvent(event);
            return std::make_pair(done, GetLastError());
        },
        release);
    EXPECT_FALSE(setFailed.first);
    EXPECT_EQ(setFailed.second, DWORD(ERROR_TIMEOUT));

    // Let go, everything works again.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_OBJECT_0));
    ::munmap(mapped, win32::kObjectHeaderSize);
    ::close(fd);
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(LockWaitsTest, AHeldFolderLockFailsCreateAndOpenWithTimeout) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"LockWaitsFolderFirst");
    ASSERT_NE(first, nullptr);
    auto where = win32::ObjectPathForName(u"LockWaitsFolderFirst");
    ASSERT_TRUE(where.ok());
    const std::string lockPath = where.value.folder + "/.lock-" + std::to_string(::geteuid());
    const int fd = ::open(lockPath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    bool held = true;
    auto release = [&] {
        if (held) {
            ::flock(fd, LOCK_UN);
            held = false;
        }
    };

    struct Outcome {
        HANDLE handle;
        DWORD error;
    };
    const Outcome created = WhileHeld(
        [] {
            HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, u"LockWaitsFolderSecond");
            return Outcome{handle, GetLastError()};
        },
        [] {});
    EXPECT_EQ(created.handle, nullptr);
    EXPECT_EQ(created.error, DWORD(ERROR_TIMEOUT));
    const Outcome opened = WhileHeld(
        [] {
            HANDLE handle = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"LockWaitsFolderFirst");
            return Outcome{handle, GetLastError()};
        },
        release);
    EXPECT_EQ(opened.handle, nullptr);
    EXPECT_EQ(opened.error, DWORD(ERROR_TIMEOUT));

    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"LockWaitsFolderSecond");
    EXPECT_NE(second, nullptr);
    ::close(fd);
    if (second != nullptr) {
        CloseHandle(second);
    }
    CloseHandle(first);
}

}  // namespace

// Contract tests of mutexes, events and waits within one process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <windows.h>

#include "support/MachineRootFixture.h"

namespace {

class SyncObjectsTest : public zeltest::MachineTest {};

// The creator owns the mutex from the start and its wait adds a second level of ownership, so two
// releases are needed before another thread can take it.
TEST_F(SyncObjectsTest, MutexIsRecursiveForItsOwnerAndReleasedOnlyByIt) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0));

    // Another thread can neither take the owned mutex nor release it.
    std::thread other([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    });
    other.join();

    EXPECT_TRUE(ReleaseMutex(mutex));  // the wait
    std::thread stillOwned(
        [&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT)); });
    stillOwned.join();
    EXPECT_TRUE(ReleaseMutex(mutex));  // the initial ownership
    // A third release finds no ownership left and fails.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    std::thread free([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        ReleaseMutex(mutex);
    });
    free.join();
    CloseHandle(mutex);
}

// The owner thread ends without releasing; the next wait still gets the mutex but reports
// WAIT_ABANDONED, and the caller then owns it and must release it.
TEST_F(SyncObjectsTest, MutexOfAThreadThatEndedIsAbandoned) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    std::thread owner(
        [&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0)); });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// Two threads wait with a 300 ms limit; one SetEvent must wake exactly one, and the other times
// out.
TEST_F(SyncObjectsTest, AutoResetEventReleasesOneWaiterPerSet) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<int> woken{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            ++ready;
            if (WaitForSingleObject(event, 300) == WAIT_OBJECT_0) {
                ++woken;
            }
        });
    }
    // ready is counted just before each wait begins, so SetEvent may still come first; an
    // auto-reset event then stays signalled until the first wait takes it, so the count of 1 holds
    // either way.
    while (ready.load() < 2) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(SetEvent(event));
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken.load(), 1);
    // The wake consumed the signal, so the event is reset again.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(event);
}

TEST_F(SyncObjectsTest, CreateOfAnExistingObjectReturnsItWithAlreadyExists) {
    HANDLE first = CreateEventW(nullptr, TRUE, TRUE, u"ZelSession");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The existing object keeps its own kind and state.
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, u"Local\\ZelSession");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The event was made manual-reset and signalled, so two successful waits show the second
    // call's auto-reset, unsignalled arguments were ignored.
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // "Global\" is a namespace of its own.
    HANDLE global = CreateEventW(nullptr, FALSE, FALSE, u"Global\\ZelSession");
    // No error means a fresh event was made under Global\, apart from the unprefixed one.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(first);
    CloseHandle(second);
    CloseHandle(global);
}

// Every misuse must fail with ERROR_INVALID_HANDLE, including opening or creating an event under a
// name a mutex holds.
TEST_F(SyncObjectsTest, ObjectsOfAnotherTypeAreRefused) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\ZelTyped");
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    const struct {
        const char* what;
        std::function<BOOL()> call;
    } cases[] = {
        {"SetEvent on a mutex", [&] { return SetEvent(mutex); }},
        {"ResetEvent on a mutex", [&] { return ResetEvent(mutex); }},
        {"ReleaseMutex on an event", [&] { return ReleaseMutex(event); }},
        {"OpenEventW of a mutex name",
         [&] {
             // Calls that return a handle are turned into BOOL so a null handle counts as failure
             // like the others.
             return static_cast<BOOL>(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\ZelTyped") !=
                                      nullptr);
         }},
        {"CreateEventW over a mutex name",
         [&] {
             return static_cast<BOOL>(CreateEventW(nullptr, FALSE, FALSE, u"Global\\ZelTyped") !=
                                      nullptr);
         }},
        {"CloseHandle of an unknown handle",
         [&] { return CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345678))); }},
    };
    for (const auto& c : cases) {
        // The error is cleared so only the call under test can set it.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.what;
    }
    CloseHandle(mutex);
    CloseHandle(event);
}

// All the calls run while the array is built, so after the loop GetLastError would tell only about
// the last one; two of them are therefore repeated below to check their errors.
TEST_F(SyncObjectsTest, WaitsFailOnBadArguments) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // One event twice serves the duplicate case and gives the zero-count case a non-null array.
    const HANDLE twice[] = {event, event};
    const HANDLE unknown = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x40001234));
    const struct {
        const char* what;
        DWORD result;
        DWORD error;
    } cases[] = {
        {"unknown handle", WaitForSingleObject(unknown, 0), ERROR_INVALID_HANDLE},
        {"no handles", WaitForMultipleObjects(0, twice, FALSE, 0), ERROR_INVALID_PARAMETER},
        {"same object twice in a wait for all", WaitForMultipleObjects(2, twice, TRUE, 0),
         ERROR_INVALID_PARAMETER},
        {"null array", WaitForMultipleObjects(1, nullptr, FALSE, 0), ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, WAIT_FAILED) << c.what;
    }
    EXPECT_EQ(WaitForSingleObject(unknown, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(event);
}

TEST_F(SyncObjectsTest, BadNamesAreRefused) {
    const struct {
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {u"Global\\a\\b", ERROR_PATH_NOT_FOUND},
        {u"Global\\", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Dots, slashes and a percent sign in a name must be encoded so the object stays inside the object
// folder and opens again by the same name.
TEST_F(SyncObjectsTest, NamesWithSlashesAndDotsStayInsideTheObjectFolder) {
    HANDLE odd = CreateEventW(nullptr, FALSE, FALSE, u"Global\\../../escape/%2F");
    ASSERT_NE(odd, nullptr);
    HANDLE same = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\../../escape/%2F");
    ASSERT_NE(same, nullptr);
    // Another name that would encode alike if escaping were lax.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\..%2F..%2Fescape%2F%2F"), nullptr);
    // Neither the root nor the kernel folder may gain an escape entry from the name.
    EXPECT_FALSE(std::filesystem::exists(root() + "/escape"));
    EXPECT_FALSE(std::filesystem::exists(root() + "/kernel/escape"));
    CloseHandle(odd);
    CloseHandle(same);
}

TEST_F(SyncObjectsTest, WaitOnTheCurrentProcessTimesOut) {
    // The current process is still running, so its handle is unsignalled and a 1 ms wait times
    // out.
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 1), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(SyncObjectsTest, DuplicatedHandleReachesTheSameObject) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Closing the original leaves the object alive through the copy, which still sets and sees the
    // same event.
    ASSERT_TRUE(CloseHandle(event));
    ASSERT_TRUE(SetEvent(copy));
    EXPECT_EQ(WaitForSingleObject(copy, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(copy);
}

}  // namespace

// Contract tests of whole-file and byte-range locks between handles.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <windows.h>
#include <fileapi.h>

#include "support/MachineRootFixture.h"

namespace {

// Open can be called repeatedly on File's path, giving separate handles whose locks compete.
class FileLockTest : public zeltest::MachineTest {
protected:
    // Sharing read, write and delete lets later Opens of the path succeed while earlier handles
    // stay open; OPEN_EXISTING never creates the file.
    HANDLE Open(const std::u16string& path, DWORD access) {
        return CreateFileW(path.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::u16string File() {
        const std::string path = root() + "/locked.txt";
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // any Open.
        std::ofstream(path) << "content";
        return std::u16string(path.begin(), path.end());
    }
};

// Offset fills only the low 32 bits of the start, and the default length of 0xFFFFFFFF in both
// halves covers the whole file. FAIL_IMMEDIATELY is always added, so a conflict fails with
// ERROR_LOCK_VIOLATION rather than blocking.
BOOL Lock(HANDLE file, DWORD flags, DWORD offset = 0, DWORD length = 0xFFFFFFFFu,
          DWORD lengthHigh = 0xFFFFFFFFu) {
    OVERLAPPED at{};
    at.Offset = offset;
    return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, length, lengthHigh, &at);
}

// Releases only a lock with exactly this offset and length; the defaults match Lock's.
BOOL Unlock(HANDLE file, DWORD offset = 0, DWORD length = 0xFFFFFFFFu,
            DWORD lengthHigh = 0xFFFFFFFFu) {
    OVERLAPPED at{};
    at.Offset = offset;
    return UnlockFileEx(file, 0, length, lengthHigh, &at);
}

TEST_F(FileLockTest, WholeFileLocksShareReadersAndExcludeAWriter) {
    const auto path = File();
    HANDLE first = Open(path, GENERIC_READ);
    HANDLE second = Open(path, GENERIC_READ);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Lock(first, 0));
    EXPECT_TRUE(Lock(second, 0));
    EXPECT_TRUE(Unlock(second));
    // An exclusive lock on a read-only handle, as Windows allows.
    EXPECT_FALSE(Lock(second, LOCKFILE_EXCLUSIVE_LOCK));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_TRUE(Unlock(first));
    // Once first's lock is gone the exclusive lock succeeds, and then even a shared lock from
    // another handle is refused.
    EXPECT_TRUE(Lock(second, LOCKFILE_EXCLUSIVE_LOCK));
    EXPECT_FALSE(Lock(first, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    CloseHandle(second);  // closing the handle gives its locks back
    EXPECT_TRUE(Lock(first, 0));
    CloseHandle(first);
}

TEST_F(FileLockTest, RangesLockOnlyTheirBytes) {
    const auto path = File();
    HANDLE first = Open(path, GENERIC_READ | GENERIC_WRITE);
    HANDLE second = Open(path, GENERIC_READ | GENERIC_WRITE);
    EXPECT_TRUE(Lock(first, LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0));
    EXPECT_TRUE(Lock(second, LOCKFILE_EXCLUSIVE_LOCK, 4, 4, 0));
    // Bytes 2-5 overlap first's exclusive 0-3, so the request fails even though it is shared.
    EXPECT_FALSE(Lock(second, 0, 2, 4, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_TRUE(Unlock(first, 0, 4, 0));
    // With 0-3 unlocked, second may hold a shared 0-3 beside its own exclusive 4-7.
    EXPECT_TRUE(Lock(second, 0, 0, 4, 0));
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(FileLockTest, RejectsWhatItDoesNotSupport) {
    const auto path = File();
    HANDLE file = Open(path, GENERIC_READ);
    OVERLAPPED at{};
    // 0x10 is neither LOCKFILE_FAIL_IMMEDIATELY nor LOCKFILE_EXCLUSIVE_LOCK, so the flags are
    // refused.
    EXPECT_FALSE(LockFileEx(file, 0x10, 0, 1, 0, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(LockFileEx(file, 0, 0, 1, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A non-null hEvent asks for completion through an event, which this layer refuses outright.
    at.hEvent = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(LockFileEx(file, 0, 0, 1, 0, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    at.hEvent = nullptr;
    EXPECT_FALSE(LockFileEx(reinterpret_cast<HANDLE>(0x1234), 0, 0, 1, 0, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(file);
}

}  // namespace

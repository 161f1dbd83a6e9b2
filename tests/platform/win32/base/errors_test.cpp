/*
 * Checks the layer's error plumbing. The last-error value is kept per thread, errno values map to
 * fixed Win32 numbers, and HRESULT_FROM_WIN32 keeps 0 as S_OK while putting every other code under
 * the Win32 facility.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <windows.h>

#include "base/errors.h"

namespace {

TEST(LastErrorTest, IsKeptPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 12345;
    // A new thread starts with a last error of 0, and its own SetLastError must leave the calling
    // thread's ERROR_ACCESS_DENIED in place.
    std::thread t([&] {
        other = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
    });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Both EACCES and EPERM map to 5, so the mapping is not one to one and cannot be reversed.
TEST(ErrnoMappingTest, MapsToWindowsNumbers) {
    const struct {
        int err;
        DWORD win;
    } cases[] = {
        {0, 0},        {ENOENT, 2},  {ENOTDIR, 3}, {EACCES, 5},      {EPERM, 5},
        {EEXIST, 183}, {EINVAL, 87}, {ENOMEM, 8},  {ENOTEMPTY, 145}, {ENOSPC, 112},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win32::Win32ErrorFromErrno(c.err), c.win) << "errno " << c.err;
    }
}

TEST(HResultTest, FromWin32KeepsSuccessAndSetsFacility) {
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    // 0x80070005 is the failure bit plus facility 7 (Win32) plus the code 5, so E_ACCESSDENIED and
    // the converted ERROR_ACCESS_DENIED are the same value.
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0x80070005u);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    EXPECT_EQ(static_cast<uint32_t>(win32::HResultFromWin32(ERROR_NOT_FOUND)), 0x80070490u);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

}  // namespace

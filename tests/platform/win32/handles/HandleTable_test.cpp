// CloseHandle hands handles of other tables to their registered closers.
#include "handles/HandleTable.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

const HANDLE kForeign = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x2004));
int g_closed = 0;

bool CloseForeign(HANDLE handle, DWORD* error) {
    if (handle != kForeign) {
        return false;
    }
    ++g_closed;
    *error = g_closed == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    return true;
}

TEST(HandleTableTest, CloseHandleReachesARegisteredCloserForHandlesItDoesNotOwn) {
    win32::RegisterForeignHandleCloser(&CloseForeign);
    EXPECT_TRUE(CloseHandle(kForeign));
    EXPECT_FALSE(CloseHandle(kForeign));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(g_closed, 2);

    // Kernel handles never reach it, and live in their own range.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_GE(reinterpret_cast<uintptr_t>(event), win32::kFirstKernelHandle);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(g_closed, 2);
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

}  // namespace

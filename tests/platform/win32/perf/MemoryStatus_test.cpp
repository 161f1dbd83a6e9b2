// Memory from /proc/meminfo.
#include <gtest/gtest.h>

#include "support/PerfTreeFixture.h"
#include "windows.h"

namespace {

using perftest::PerfTreeTest;

TEST_F(PerfTreeTest, MemoryStatusComesFromMeminfo) {
    // Sizes are given in kB and come back multiplied by 1024. MemFree is not used; available
    // memory comes from MemAvailable.
    Write("meminfo",
          "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    4096000 kB\n"
          "SwapTotal:       1024 kB\nSwapFree:        512 kB\n");
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(16384000ull * 1024, status.ullTotalPhys);
    EXPECT_EQ(4096000ull * 1024, status.ullAvailPhys);
    // Load is the used share of RAM: 4096000 of 16384000 kB available is 25 %, so the load is 75.
    EXPECT_EQ(75u, status.dwMemoryLoad);
    // The page-file figures add swap to RAM: the total is 16384000 + 1024 kB and the available is
    // 4096000 + 512 kB.
    EXPECT_EQ((16384000ull + 1024) * 1024, status.ullTotalPageFile);
    EXPECT_EQ((4096000ull + 512) * 1024, status.ullAvailPageFile);

    status.dwLength = sizeof status - 1;
    // A dwLength one byte short of the structure fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    Write("meminfo", "MemTotal: 5 kB\n");  // an old kernel without MemAvailable
    status.dwLength = sizeof status;
    // Without MemAvailable there is no fallback to MemFree, and the call fails with
    // ERROR_INVALID_DATA.
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
}

}  // namespace

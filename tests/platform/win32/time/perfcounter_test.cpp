/*
 * Checks that QueryPerformanceCounter ticks at 10 MHz on the same clock that
 * QueryUnbiasedInterruptTime reads, and that both counter functions refuse a null output with
 * ERROR_INVALID_PARAMETER.
 */
#include <gtest/gtest.h>

#include <windows.h>

namespace {

TEST(QueryPerformanceCounterTest, CountsAtTheReportedFrequencyWithUnbiasedTime) {
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);

    // The two counter reads sit between two interrupt-time reads. If both clocks are the same,
    // each value must lie between its neighbours.
    ULONGLONG before = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&before));
    LARGE_INTEGER first{};
    LARGE_INTEGER second{};
    ASSERT_TRUE(QueryPerformanceCounter(&first));
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    ULONGLONG after = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&after));
    EXPECT_LE(static_cast<LONGLONG>(before), first.QuadPart);
    EXPECT_LE(first.QuadPart, second.QuadPart);
    EXPECT_LE(second.QuadPart, static_cast<LONGLONG>(after));
}

TEST(QueryPerformanceCounterTest, NullOutIsInvalidParameter) {
    // The last error is cleared first, so the check proves that the failing call set it.
    SetLastError(0);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace

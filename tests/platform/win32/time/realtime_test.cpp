/*
 * Checks the monotonic clocks against the system clocks. QueryUnbiasedInterruptTime must fall
 * between two CLOCK_MONOTONIC reads converted to 100 ns units. GetTickCount64 must fall between
 * two CLOCK_BOOTTIME reads in milliseconds. The internal win32::UnbiasedInterruptTime reader must
 * not run ahead of the public call made after it.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <windows.h>

#include "time/realtime.h"

namespace {

TEST(QueryUnbiasedInterruptTimeTest, CountsMonotonicTimeIn100NanosecondUnits) {
    struct timespec before {};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    ULONGLONG first = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&first));
    ULONGLONG second = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&second));
    struct timespec after {};
    ::clock_gettime(CLOCK_MONOTONIC, &after);

    // Converts a timespec to 100 ns units. For example, 2 s and 350 ns give 20000000 + 3 =
    // 20000003. Integer division drops the remainder, so neither bound is ever rounded up.
    const auto units = [](const timespec& t) {
        return static_cast<ULONGLONG>(t.tv_sec) * 10000000ull +
               static_cast<ULONGLONG>(t.tv_nsec) / 100;
    };
    EXPECT_LE(units(before), first);
    EXPECT_LE(first, second);
    EXPECT_LE(second, units(after));
}

TEST(QueryUnbiasedInterruptTimeTest, NullOutIsInvalidParameter) {
    SetLastError(0);
    EXPECT_FALSE(QueryUnbiasedInterruptTime(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(QueryUnbiasedInterruptTimeTest, InternalClockAgrees) {
    // The result object carries an ok() flag and the value; the value is only read after ok()
    // holds.
    const auto now = win32::UnbiasedInterruptTime();
    ASSERT_TRUE(now.ok());
    ULONGLONG later = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&later));
    EXPECT_LE(now.value, later);
}

}  // namespace

namespace {

ULONGLONG BootTimeMilliseconds() {
    struct timespec t {};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    // Milliseconds since boot, truncated. For example, 5 s and 2,500,000 ns give 5000 + 2 = 5002.
    return static_cast<ULONGLONG>(t.tv_sec) * 1000ull + static_cast<ULONGLONG>(t.tv_nsec) / 1000000;
}

TEST(GetTickCount64Test, CountsBootTimeInMilliseconds) {
    const ULONGLONG before = BootTimeMilliseconds();
    const ULONGLONG first = GetTickCount64();
    const ULONGLONG second = GetTickCount64();
    const ULONGLONG after = BootTimeMilliseconds();
    EXPECT_LE(before, first);
    EXPECT_LE(first, second);
    EXPECT_LE(second, after);
}

}  // namespace

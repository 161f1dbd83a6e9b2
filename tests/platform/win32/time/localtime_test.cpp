/*
 * Checks that GetLocalTime follows the TZ variable. With TZ set three hours east of UTC, the local
 * clock must read 180 minutes ahead of GetSystemTime, and the UTC fields must fall in their valid
 * ranges.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <windows.h>

namespace {

TEST(GetLocalTimeTest, FollowsTheProcessTimeZone) {
    const char* old = ::getenv("TZ");
    // The value is copied because a later setenv call may invalidate the pointer that getenv
    // returned.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "UTC-3", 1);  // three hours east of UTC
    ::tzset();
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    // TZ is restored right after the two reads, so the changed zone never reaches other tests in
    // the process.
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    const int utcMinutes = utc.wHour * 60 + utc.wMinute;
    const int localMinutes = local.wHour * 60 + local.wMinute;
    // Working modulo a day keeps the difference positive across midnight. For example, UTC 23:30
    // (1410) and local 02:30 (150) give -1260 % 1440 = -1260, then +1440 = 180.
    const int difference = ((localMinutes - utcMinutes) % 1440 + 1440) % 1440;
    EXPECT_TRUE(difference == 180 || difference == 181) << difference;  // a minute may turn
    EXPECT_GE(utc.wYear, 2024);
    EXPECT_GE(utc.wMonth, 1);
    EXPECT_LE(utc.wMonth, 12);
    EXPECT_LE(utc.wDayOfWeek, 6);
    EXPECT_LT(utc.wMilliseconds, 1000);
}

}  // namespace

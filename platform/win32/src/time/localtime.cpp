// GetLocalTime and GetSystemTime over clock_gettime(CLOCK_REALTIME).
#include <time.h>

#include "sysinfoapi.h"

namespace {

// Local and UTC times come from the same CLOCK_REALTIME reading, converted with localtime_r or
// gmtime_r.
void Fill(LPSYSTEMTIME out, bool local) {
    if (out == nullptr) {
        return;  // Windows faults here; nothing to fill
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts {};
    const bool ok = local ? ::localtime_r(&now.tv_sec, &parts) != nullptr
                          : ::gmtime_r(&now.tv_sec, &parts) != nullptr;
    // When the conversion fails, the fields fall back to 1970-01-01 00:00:00: tm_year 70 gives
    // 1970, tm_mon 0 gives month 1, and the day of week is 0.
    if (!ok) {
        parts = {};
        parts.tm_year = 70;
        parts.tm_mday = 1;
    }
    out->wYear = static_cast<WORD>(parts.tm_year + 1900);
    out->wMonth = static_cast<WORD>(parts.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    out->wDay = static_cast<WORD>(parts.tm_mday);
    out->wHour = static_cast<WORD>(parts.tm_hour);
    out->wMinute = static_cast<WORD>(parts.tm_min);
    out->wSecond = static_cast<WORD>(parts.tm_sec);
    // The milliseconds are taken from the nanoseconds of the reading, so 123456789 ns gives 123.
    // This holds even when the date fell back.
    out->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

}  // namespace

WINBASEAPI void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    Fill(lpSystemTime, true);
}

WINBASEAPI void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    Fill(lpSystemTime, false);
}

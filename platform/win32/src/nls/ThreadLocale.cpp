// The per-thread locale: only stored and handed back, for code that sets a locale for the
// duration of some work and restores the previous one afterwards.
#include <optional>

#include "base/ExportGuard.h"
#include "nls/Language.h"
#include "winnls.h"

namespace {

thread_local std::optional<LCID> t_threadLocale;

}  // namespace

WINBASEAPI LCID WINAPI GetSystemDefaultLCID(void) {
    return win32::GuardExport<LCID>(
        MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT),
        [] { return MAKELCID(win32::nls::UiLanguage(), SORT_DEFAULT); });
}

WINBASEAPI LCID WINAPI GetThreadLocale(void) {
    if (t_threadLocale) {
        return *t_threadLocale;
    }
    return GetSystemDefaultLCID();
}

WINBASEAPI BOOL WINAPI SetThreadLocale(LCID Locale) {
    if (LANGIDFROMLCID(Locale) == 0 || (Locale & 0xFFF00000u) != 0) {
        return win32::Finish(ERROR_INVALID_PARAMETER);
    }
    t_threadLocale = Locale;
    return win32::Finish(ERROR_SUCCESS);
}

/*
 * Reads the UI language id from the machine's language.ini, parsing the hexadecimal value by hand
 * and returning English (United States) on any miss. GetUserDefaultUILanguage exports it with that
 * same fallback.
 */
#include "nls/Language.h"

#include "base/ExportGuard.h"
#include "machine/MachineRoot.h"
#include "profile/Profile.h"
#include "winnls.h"

namespace win32::nls {

LANGID UiLanguage() {
    constexpr LANGID kDefault = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    auto file = MachinePath("machine/language.ini");
    if (!file.ok()) {
        return kDefault;
    }
    auto value = profile::ReadValue(file.value, u"Language", u"UILanguage");
    // More than four hex digits cannot fit a 16-bit LANGID, so "10407" falls back to the default.
    if (!value.ok() || value.value.empty() || value.value.size() > 4) {
        return kDefault;
    }
    LANGID id = 0;
    for (char16_t c : value.value) {
        int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
        if (digit < 0) {
            return kDefault;
        }
        id = static_cast<LANGID>(id * 16 + digit);
    }
    // "0407" gives 0x0407, while "0000" parses to zero and also falls back.
    return id == 0 ? kDefault : id;
}

}  // namespace win32::nls

WINBASEAPI LANGID WINAPI GetUserDefaultUILanguage(void) {
    return win32::GuardExport<LANGID>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                      [] { return win32::nls::UiLanguage(); });
}

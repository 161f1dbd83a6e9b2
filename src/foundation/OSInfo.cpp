/*
 * Helpers for the OS version check. One parses a dotted version of up to four numbers; the other
 * maps an NT major/minor pair to a version code, a platform, and the service pack from which
 * probing starts.
 */
#include "foundation/OSInfo.h"

namespace Ambertide::internal {

bool ParseProductVersion(const std::u16string& text, DWORD out[4]) {
    if (text.empty()) {
        return false;
    }
    DWORD parts[4] = {0, 0, 0, 0};
    size_t start = 0;
    // At most four parts are read and anything after the fourth is ignored. "10.0.19045" gives
    // {10, 0, 19045, 0}, while "1..2" or a trailing dot fails on the empty part.
    for (size_t part = 0; part < 4 && start <= text.size(); ++part) {
        size_t end = text.find(u'.', start);
        if (end == std::u16string::npos) {
            end = text.size();
        }
        // A limit of nine digits keeps each part below 10^9, within a DWORD.
        if (end == start || end - start > 9) {
            return false;
        }
        for (size_t i = start; i < end; ++i) {
            if (text[i] < u'0' || text[i] > u'9') {
                return false;
            }
            parts[part] = parts[part] * 10 + static_cast<DWORD>(text[i] - u'0');
        }
        start = end + 1;
    }
    // out is written only on success.
    std::copy(parts, parts + 4, out);
    return true;
}

bool IsRunningUnderWow64() {
    // The answer is always false.
    return false;
}

void ClassifyNT(DWORD major, DWORD minor, DWORD* code, DWORD* platform,
                WORD* probeServicePackFrom) {
    *platform = kPlatformX64;
    *probeServicePackFrom = 0;
    // The platform stays x64 except for majors up to 4 and for 5.0. The probe start stays 0 except
    // for 5.x, 6.0 and 6.1.
    if (major <= 4) {
        *code = 3;
        *platform = kPlatformWin32;
    } else if (major == 5 && minor == 0) {
        *code = 4;
        *platform = kPlatformWin32;
        *probeServicePackFrom = 4;
    } else if (major == 5) {
        *code = 6;
        *probeServicePackFrom = 3;
    } else if (major == 6 && minor == 0) {
        *code = 7;
        *probeServicePackFrom = 2;
    } else if (major == 6 && minor == 1) {
        *code = 8;
        *probeServicePackFrom = 1;
    } else if (major == 6 && minor == 2) {
        *code = 9;
    } else if (major == 6) {
        *code = 10;
    } else if (major == 10) {
        *code = kVersionNT10;
    } else {
        *code = kVersionOther;
    }
}

}  // namespace Ambertide::internal

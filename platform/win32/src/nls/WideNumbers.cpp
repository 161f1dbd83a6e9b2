// Numbers read from UTF-16 text as Windows' C runtime reads them.
#include <climits>
#include <cstdint>

#include "zelcrt.h"

namespace {

bool IsBlank(WCHAR c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

}  // namespace

WINBASEAPI LONG _wtol(const WCHAR* text) {
    if (text == nullptr) {
        return 0;
    }
    while (IsBlank(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == u'+' || *text == u'-') {
        negative = *text == u'-';
        ++text;
    }
    // Counted in 64 bits and held at the first value past the range.
    int64_t value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        if (value <= int64_t{INT32_MAX} + 1) {
            value = value * 10 + (*text - u'0');
        }
    }
    if (negative) {
        return value > int64_t{INT32_MAX} + 1 ? INT32_MIN : static_cast<LONG>(-value);
    }
    return value > INT32_MAX ? INT32_MAX : static_cast<LONG>(value);
}

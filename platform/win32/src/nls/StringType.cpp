// GetStringTypeW over the C library's C.UTF-8 character classes.
#include <locale.h>
#include <wctype.h>

#include "base/ExportGuard.h"
#include "winnls.h"

namespace win32::nls {
namespace {

// The C.UTF-8 locale, made once; null where the C library has none.
locale_t Utf8Locale() {
    // A function-local static is built once and is thread-safe. If newlocale fails, the null
    // result is kept and never retried, so every later call takes the ASCII path.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

// Classifies ASCII by fixed ranges, independent of any C library locale.
WORD AsciiType(char16_t c) {
    WORD type = C1_DEFINED;
    if (c >= u'A' && c <= u'Z') {
        type |= C1_UPPER | C1_ALPHA;
    } else if (c >= u'a' && c <= u'z') {
        type |= C1_LOWER | C1_ALPHA;
    } else if (c >= u'0' && c <= u'9') {
        type |= C1_DIGIT;
    } else if (c == u' ' || c == u'\t') {
        type |= C1_SPACE | C1_BLANK;
    } else if (c >= u'\n' && c <= u'\r') {
        type |= C1_SPACE | C1_CNTRL;
    } else if (c < 0x20 || c == 0x7F) {
        type |= C1_CNTRL;
    } else if (c < 0x7F) {
        type |= C1_PUNCT;
    }
    if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')) {
        type |= C1_XDIGIT;
    }
    return type;
}

}  // namespace

WORD CharType1(char16_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
        return C1_DEFINED;  // half of a pair: no class of its own
    }
    const locale_t locale = Utf8Locale();
    // Units below 0x80 always use the fixed ASCII table, even when the locale exists.
    if (locale == locale_t(0) || c < 0x80) {
        return AsciiType(c);
    }
    // Each UTF-16 unit is classified on its own, so only Basic Multilingual Plane characters get a
    // class, and C1_XDIGIT is never set above ASCII.
    const wint_t w = static_cast<wint_t>(c);
    WORD type = C1_DEFINED;
    if (::iswupper_l(w, locale))
        type |= C1_UPPER;
    if (::iswlower_l(w, locale))
        type |= C1_LOWER;
    if (::iswdigit_l(w, locale))
        type |= C1_DIGIT;
    if (::iswspace_l(w, locale))
        type |= C1_SPACE;
    if (::iswpunct_l(w, locale))
        type |= C1_PUNCT;
    if (::iswcntrl_l(w, locale))
        type |= C1_CNTRL;
    if (::iswblank_l(w, locale))
        type |= C1_BLANK;
    if (::iswalpha_l(w, locale))
        type |= C1_ALPHA;
    return type;
}

}  // namespace win32::nls

WINBASEAPI BOOL WINAPI GetStringTypeW(DWORD dwInfoType, LPCWSTR lpSrcStr, int cchSrc,
                                      LPWORD lpCharType) {
    // Arguments are checked before any work. -1 means a terminated string, and any other negative
    // count is rejected.
    if (lpSrcStr == nullptr || lpCharType == nullptr || cchSrc == 0 || cchSrc < -1) {
        return win32::Finish(ERROR_INVALID_PARAMETER);
    }
    if (dwInfoType != CT_CTYPE1) {
        return win32::Finish(dwInfoType == CT_CTYPE2 || dwInfoType == CT_CTYPE3
                                 ? ERROR_NOT_SUPPORTED
                                 : ERROR_INVALID_FLAGS);
    }
    return win32::GuardExport<BOOL>(FALSE, [&] {
        // lpCharType needs room for one WORD per classified unit; for example, u"ab" with -1 gives
        // a count of 3 and writes three entries.
        size_t count = static_cast<size_t>(cchSrc);
        if (cchSrc == -1) {
            count = 0;
            while (lpSrcStr[count] != 0) {
                ++count;
            }
            ++count;  // the terminator is classified too, as Windows does
        }
        for (size_t i = 0; i < count; ++i) {
            lpCharType[i] = win32::nls::CharType1(lpSrcStr[i]);
        }
        return win32::Finish(ERROR_SUCCESS);
    });
}

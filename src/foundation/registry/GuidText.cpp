/*
 * Converts GUIDs to and from the braced registry text. GuidToText writes each field as fixed-width
 * hex through AppendHex. GuidFromText walks one pointer through the text with ReadHex and checks
 * each separator where it falls.
 */
#include "foundation/registry/GuidText.h"

namespace Ambertide::internal {

namespace {

// Indexed by a nibble from 0 to 15, so written GUIDs are always upper case.
const char16_t kDigits[] = u"0123456789ABCDEF";

void AppendHex(std::u16string& out, uint64_t value, int digits) {
    // Writes the most significant nibble first: 0x1A2B with 4 digits gives "1A2B".
    for (int i = digits - 1; i >= 0; --i) {
        out.push_back(kDigits[(value >> (4 * i)) & 0xF]);
    }
}

// Accepts either case. It stops at the first non-hex unit, the terminating null included, and
// leaves p on it, so reading never passes the end of the string.
bool ReadHex(const char16_t*& p, int digits, uint64_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i, ++p) {
        char16_t c = *p;
        int d = c >= u'0' && c <= u'9'   ? c - u'0'
                : c >= u'a' && c <= u'f' ? c - u'a' + 10
                : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                         : -1;
        if (d < 0) {
            return false;
        }
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    return true;
}

}  // namespace

std::u16string GuidToText(const GUID& guid) {
    std::u16string out = u"{";
    AppendHex(out, guid.Data1, 8);
    out += u'-';
    AppendHex(out, guid.Data2, 4);
    out += u'-';
    AppendHex(out, guid.Data3, 4);
    out += u'-';
    AppendHex(out, guid.Data4[0], 2);
    AppendHex(out, guid.Data4[1], 2);
    out += u'-';
    for (int i = 2; i < 8; ++i) {
        AppendHex(out, guid.Data4[i], 2);
    }
    out += u'}';
    return out;
}

bool GuidFromText(const char16_t* text, GUID& guid) {
    if (text == nullptr || *text != u'{') {
        return false;
    }
    const char16_t* p = text + 1;
    // Copied into guid only once the whole text has matched.
    GUID parsed{};
    uint64_t v = 0;
    if (!ReadHex(p, 8, v) || *p++ != u'-')
        return false;
    parsed.Data1 = static_cast<uint32_t>(v);
    if (!ReadHex(p, 4, v) || *p++ != u'-')
        return false;
    parsed.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(p, 4, v) || *p++ != u'-')
        return false;
    parsed.Data3 = static_cast<uint16_t>(v);
    for (int i = 0; i < 8; ++i) {
        if (i == 2 && *p++ != u'-')
            return false;
        if (!ReadHex(p, 2, v))
            return false;
        parsed.Data4[i] = static_cast<uint8_t>(v);
    }
    // Any text after the closing brace makes the parse fail.
    if (*p++ != u'}' || *p != u'\0') {
        return false;
    }
    guid = parsed;
    return true;
}

}  // namespace Ambertide::internal

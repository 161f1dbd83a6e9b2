/*
 * Serialises a property set into one JSON object in two passes over the same escaping rules.
 * EscapedLength sizes each name and value so that Format can reserve the whole text once, and then
 * AppendEscaped writes it. Both helpers rely on ShortEscape returning 0 for a unit that has no
 * letter escape.
 */
#include "diagnostics/analytics/JSONFormatter.h"

namespace Ostrand::Analytics {
namespace {

bool NeedsUnicodeEscape(char16_t unit) {
    return unit < 32 || (unit >= 127 && unit <= 159);
}

char16_t ShortEscape(char16_t unit) {
    switch (unit) {
        case u'\b':
            return u'b';
        case u'\t':
            return u't';
        case u'\n':
            return u'n';
        case u'\f':
            return u'f';
        case u'\r':
            return u'r';
        case u'"':
        case u'/':
        case u'\\':
            return unit;
        default:
            return 0;
    }
}

size_t EscapedLength(const std::u16string& text) {
    size_t length = 0;
    for (const char16_t unit : text) {
        length += ShortEscape(unit) != 0 ? 2 : NeedsUnicodeEscape(unit) ? 6 : 1;
    }
    return length;
}

void AppendEscaped(const std::u16string& text, std::u16string& out) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    for (const char16_t unit : text) {
        if (const char16_t letter = ShortEscape(unit); letter != 0) {
            out += u'\\';
            out += letter;
        } else if (NeedsUnicodeEscape(unit)) {
            out += u"\\u00";
            out += kHex[(unit >> 4) & 0xF];
            out += kHex[unit & 0xF];
        } else {
            out += unit;
        }
    }
}

}  // namespace

bool CJSONFormatter::Format(const PropertySet& properties, std::u16string& out) {
    out.clear();
    if (properties.empty()) {
        return false;
    }
    // Each pair costs six fixed units (four quotes, the colon and the comma) plus its escaped
    // text. The 1 is the opening brace, and the last comma becomes the closing brace, so {"a":"b"}
    // is exactly 1 + 6 + 1 + 1 = 9.
    size_t size = 1;
    for (const auto& [name, value] : properties) {
        size += 6 + EscapedLength(name) + EscapedLength(value);
    }
    out.reserve(size);
    out += u'{';
    for (const auto& [name, value] : properties) {
        out += u'"';
        AppendEscaped(name, out);
        out += u"\":\"";
        AppendEscaped(value, out);
        out += u"\",";
    }
    // The set is not empty here, so the last unit is always the trailing comma.
    out.back() = u'}';
    return true;
}

}  // namespace Ostrand::Analytics

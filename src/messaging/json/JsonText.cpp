#include "messaging/json/JsonText.h"

#include <optional>
#include <string_view>
#include <type_traits>

#include <rapidjson/writer.h>
#include <zeltext.h>

#include "messaging/json/JsonFinite.h"

namespace Quillon::json {
namespace {

// The code unit of a \uXXXX escape whose backslash is at `at`, when four hex digits follow.
template <typename Char>
std::optional<char16_t> EscapedUnit(std::basic_string_view<Char> text, size_t at) {
    if (at + 6 > text.size() || text[at] != Char('\\') || text[at + 1] != Char('u')) {
        return std::nullopt;
    }
    unsigned unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const int digit =
            zel::text::HexDigitValue(static_cast<std::make_unsigned_t<Char>>(text[i]));
        if (digit < 0) {
            return std::nullopt;
        }
        unit = unit * 16 + unsigned(digit);
    }
    return static_cast<char16_t>(unit);
}

using zel::text::IsHighSurrogate;
using zel::text::IsLowSurrogate;

// Catches what the parser would either recurse too deeply on, build too large a document of, or
// not reject by itself (it decodes an escaped lone low surrogate into text that is not UTF-16).
// Anything else that is malformed is left to the parser. Every character it looks at is ASCII,
// so UTF-8 text is scanned as it is (the bytes of a multi-byte sequence are never ASCII).
template <typename Char>
bool IsSafeToParse(std::basic_string_view<Char> text) {
    size_t depth = 0;
    size_t values = 1;  // the root, then one more for each container and each separator
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const Char c = text[i];
        if (inString) {
            if (c == Char('"')) {
                inString = false;
            } else if (c == Char('\\')) {
                const std::optional<char16_t> unit = EscapedUnit(text, i);
                if (!unit) {
                    ++i;  // an escaped character; a bad escape is the parser's to report
                    continue;
                }
                if (IsLowSurrogate(*unit)) {
                    return false;
                }
                i += 5;
                if (IsHighSurrogate(*unit)) {
                    const std::optional<char16_t> low = EscapedUnit(text, i + 1);
                    if (low && IsLowSurrogate(*low)) {
                        i += 6;
                    }
                }
            }
        } else if (c == Char('"')) {
            inString = true;
        } else if (c == Char('{') || c == Char('[')) {
            if (++depth > kMaxNestingDepth || ++values > kMaxValues) {
                return false;
            }
        } else if (c == Char(',') && ++values > kMaxValues) {
            return false;
        } else if ((c == Char('}') || c == Char(']')) && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Parses up to the text's first NUL, aside from the document, from the same pool, so that a
// refused text leaves the document as it was.
template <unsigned Flags, typename Text>
bool ParseChecked(Document& document, Text* begin) {
    if (!IsSafeToParse(std::u16string_view(begin))) {
        return false;
    }
    Document parsed(&document.GetAllocator());
    if constexpr ((Flags & rapidjson::kParseInsituFlag) != 0) {
        parsed.ParseInsitu(begin);
    } else {
        parsed.Parse(begin);
    }
    if (parsed.HasParseError() || !ZelJson::AllNumbersFinite(parsed)) {
        return false;
    }
    static_cast<Value&>(document) = static_cast<Value&>(parsed);
    return true;
}

}  // namespace

bool IsWithinParseBounds(std::u16string_view text) {
    return IsSafeToParse(text.substr(0, text.find(u'\0')));
}

bool IsWithinParseBounds(std::string_view text) {
    return IsSafeToParse(text.substr(0, text.find('\0')));
}

bool ParseText(Document& document, const std::u16string& text) {
    return ParseChecked<rapidjson::kParseDefaultFlags>(document, text.c_str());
}

bool ParseTextInPlace(Document& document, std::u16string& text) {
    return ParseChecked<rapidjson::kParseInsituFlag>(document, text.data());
}

std::u16string WriteCompact(const Value& value) {
    // Written twice, first only counted: a document may hold megabytes of text, and the exact
    // size lets the text be written once into its final place.
    CountingStream counted;
    rapidjson::Writer<CountingStream, Encoding, Encoding> counter(counted);
    value.Accept(counter);
    std::u16string text;
    text.reserve(counted.count);
    TextStream stream{text};
    rapidjson::Writer<TextStream, Encoding, Encoding> writer(stream);
    value.Accept(writer);
    return text;
}

}  // namespace Quillon::json

#include "foundation/text/LogExcerpt.h"

#include <string>

namespace Ambertide::text {

namespace {

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The text's first `kept` units and the marker, in one allocation.
template <typename Char>
std::basic_string<Char> Cut(std::basic_string_view<Char> text, size_t kept, const char* unit) {
    const std::string marker =
        " [... " + std::to_string(text.size() - kept) + " " + unit + " left out]";
    std::basic_string<Char> out;
    out.reserve(kept + marker.size());
    out.append(text.substr(0, kept));
    out.append(marker.begin(), marker.end());  // ASCII
    return out;
}

}  // namespace

std::u16string LogExcerpt(std::u16string_view text, size_t limit) {
    if (text.size() <= limit) {
        return std::u16string(text);
    }
    size_t kept = limit;
    if (kept > 0 && IsHighSurrogate(text[kept - 1]) && IsLowSurrogate(text[kept])) {
        --kept;
    }
    return Cut(text, kept, "characters");
}

std::string LogExcerpt(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    // Back to the first byte of the character the cut falls in (at most three continuation
    // bytes; malformed text is cut where the limit falls).
    size_t kept = limit;
    for (size_t back = 0; back < 3 && kept > 0 && IsContinuationByte(text[kept]); ++back) {
        --kept;
    }
    if (IsContinuationByte(text[kept])) {
        kept = limit;
    }
    return Cut(text, kept, "bytes");
}

}  // namespace Ambertide::text

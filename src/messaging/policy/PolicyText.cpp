/*
 * Parses the decimal texts of policy item values in two ways: a lenient reading that never fails,
 * and a strict one that refuses text without digits or out of the 32-bit range. IsPathPart guards
 * the pieces put between the dots of an item path.
 */
#include "messaging/policy/PolicyText.h"

#include "messaging/text/TextHelpers.h"

namespace Messaging::policytext {
namespace {

// The upper bound of both parsers; a negative reading may go one further.
constexpr uint64_t kInt32Max = 2147483647;

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

size_t SkipSpace(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && text::IsClassicSpace(text[i])) {
        ++i;
    }
    return i;
}

}  // namespace

uint32_t LeadingDecimal(const std::u16string& text) {
    size_t i = SkipSpace(text);
    // Only '+' is skipped, so "-5" stops at the sign and gives 0.
    if (i < text.size() && text[i] == u'+') {
        ++i;
    }
    uint64_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - u'0');
        // Stopping on the first digit that passes the bound keeps the 64-bit sum from overflowing
        // on long digit runs: "99999999999" gives 2147483647.
        if (value > kInt32Max) {
            return static_cast<uint32_t>(kInt32Max);
        }
    }
    return static_cast<uint32_t>(value);
}

std::optional<int32_t> StandardDecimal(const std::u16string& text) {
    size_t i = SkipSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // A sign with no digit after it, or no digit at all, is no number: "+" and "x1" give nullopt.
    if (i >= text.size() || !IsDigit(text[i])) {
        return std::nullopt;
    }
    // The negative limit is 2147483648, so "-2147483648" fits while "2147483648" gives nullopt.
    const uint64_t limit = negative ? kInt32Max + 1 : kInt32Max;
    uint64_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - u'0');
        if (value > limit) {
            return std::nullopt;
        }
    }
    // Negating in 64 bits keeps 2147483648 representable before narrowing to the int32 minimum.
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(value)
                                         : static_cast<int64_t>(value));
}

bool IsPathPart(const std::u16string& text) {
    return text.find(u'.') == std::u16string::npos;
}

}  // namespace Messaging::policytext

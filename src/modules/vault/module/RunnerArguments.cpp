/*
 * Builds the runner's command line from an application id, the caller's extra text and the rule
 * keys, and refuses anything outside a narrow form instead of passing it through. RebuildExtra
 * trims the extra text and splits it on spaces. Each token must be one of three known options
 * whose value passes IsWord, the length limit and the cleanup check. Only those options are
 * written back, in a fixed order, so unknown tokens, spacing and order in the input never reach
 * the output. BuildRunnerArguments then appends the keys joined by '|'.
 */
#include "modules/vault/module/RunnerArguments.h"

#include <array>
#include <optional>

namespace vault {
namespace {

// Counted in UTF-16 units; a value reaching this check has passed IsWord, so it is all ASCII and
// this is also its character count.
constexpr size_t kMaxValueLength = 64;

bool IsWordCharacter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'.' || c == u'_' || c == u'-';
}

// Empty text is refused, so an option written with no value, such as "/message_id:", refuses the
// whole extra text.
bool IsWord(const std::u16string& text) {
    if (text.empty()) {
        return false;
    }
    for (char16_t c : text) {
        if (!IsWordCharacter(c)) {
            return false;
        }
    }
    return true;
}

// Only ASCII capitals are folded, which is enough because a value is checked here only after
// IsWord; both "CleanUp" and "xcleanupx" are caught.
bool ContainsCleanup(const std::u16string& text) {
    std::u16string lower = text;
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return lower.find(u"cleanup") != std::u16string::npos;
}

// Strips the space character only, not tabs; empty or all-space text yields empty text.
std::u16string Trim(const std::u16string& text) {
    const size_t first = text.find_first_not_of(u' ');
    if (first == std::u16string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(u' ') - first + 1);
}

// The options the extra text may carry, in the order they are written back.
constexpr std::array<const char16_t*, 3> kExtraOptions = {u"/category_name:", u"/product_event:",
                                                          u"/message_id:"};

// The extra text rebuilt from its options, or nothing when any part of it is refused.
std::optional<std::u16string> RebuildExtra(const std::u16string& extra) {
    std::array<std::optional<std::u16string>, kExtraOptions.size()> values;
    const std::u16string text = Trim(extra);
    size_t position = 0;
    while (position < text.size()) {
        // For the last token find returns npos, and min turns that into the text's end.
        const size_t end = std::min(text.find(u' ', position), text.size());
        const std::u16string token = text.substr(position, end - position);
        // Skips a run of spaces, so repeated blanks yield no empty token; after trimming, npos
        // comes only after the last token.
        position = text.find_first_not_of(u' ', end);
        if (position == std::u16string::npos) {
            position = text.size();
        }
        bool known = false;
        // No prefix here is a prefix of another, so a token matches at most one option;
        // "/message_id:m1" gives i = 2 and value "m1".
        for (size_t i = 0; i < kExtraOptions.size(); ++i) {
            const std::u16string option = kExtraOptions[i];
            if (token.compare(0, option.size(), option) != 0) {
                continue;
            }
            const std::u16string value = token.substr(option.size());
            // A repeated option refuses the text rather than letting either value win.
            if (values[i] || !IsWord(value) || value.size() > kMaxValueLength ||
                ContainsCleanup(value)) {
                return std::nullopt;
            }
            values[i] = value;
            known = true;
        }
        // A token with no known prefix, such as "/mode:x", refuses the whole extra text.
        if (!known) {
            return std::nullopt;
        }
    }
    // Written back in kExtraOptions order with single spaces: "  /message_id:m1
    // /category_name:Cat " becomes "/category_name:Cat /message_id:m1", and empty extra text gives
    // empty text.
    std::u16string rebuilt;
    for (size_t i = 0; i < kExtraOptions.size(); ++i) {
        if (values[i]) {
            rebuilt +=
                (rebuilt.empty() ? u"" : u" ") + std::u16string(kExtraOptions[i]) + *values[i];
        }
    }
    return rebuilt;
}

}  // namespace

DWORD BuildRunnerArguments(const std::u16string& applicationId, const std::u16string& extra,
                           const std::vector<std::u16string>& keys, std::u16string& arguments) {
    const std::optional<std::u16string> rebuilt = RebuildExtra(extra);
    if (!rebuilt) {
        return kErrorRefusedArguments;
    }
    std::u16string built = u"/mode:show /application_id:" + applicationId;
    if (!rebuilt->empty()) {
        built += u" " + *rebuilt;
    }
    // Keys {"a", "b"} add " /environment_event:cacheinvalidate_a|b"; a key failing IsWord, an
    // empty one included, returns before arguments is touched.
    if (!keys.empty()) {
        built += u" /environment_event:cacheinvalidate_";
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!IsWord(keys[i])) {
                return kErrorRefusedArguments;
            }
            built += (i == 0 ? u"" : u"|") + keys[i];
        }
    }
    // arguments is written only here, so every refusal above leaves the caller's value unchanged.
    arguments = Trim(built);
    return 0;
}

}  // namespace vault

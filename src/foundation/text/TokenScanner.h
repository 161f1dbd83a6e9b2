// The $(Name) token syntax shared by the path-token replacers: "$(", one or more characters
// other than '$', '(' and ')', then ")". One left-to-right pass; a value is never rescanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Ambertide::text {

// Position of the first token at or after `from` (npos when none); its length in *length.
size_t FindToken(std::u16string_view text, size_t from, size_t* length);

struct TokenReplacement {
    std::u16string text;
    uint64_t found = 0;     // tokens seen
    uint64_t replaced = 0;  // tokens whose value differs from the token text
};

// Replaces every token by what `resolve` returns for its whole text ("$(Name)"); an empty value
// keeps the token. Exceptions from `resolve` pass to the caller.
TokenReplacement ReplaceTokens(std::u16string_view text,
                               const std::function<std::u16string(std::u16string_view)>& resolve);

}  // namespace Ambertide::text

// The heaviest content-collation requests that can be built within a request's bounds, shared by
// the collation tests and the collation benchmark.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "modules/vault/store/VaultRequests.h"
#include "support/RepeatedText.h"

namespace zeltest {

// A placeholder of the longest allowed length that matches a run of 'a' in all but its last two
// bytes (a text of 'a's is read by the searcher's table, its slowest way); the index keeps them
// apart and sorts them after names that start with punctuation.
inline std::string NearMatch(size_t index) {
    std::string name(kMaxDynamicPlaceholderLength, 'a');
    name[name.size() - 2] = static_cast<char>('b' + index / 26);
    name.back() = static_cast<char>('a' + index % 26);
    return name;
}

// A request that rewrites a text of about a mebibyte again and again: the template "!0" and six
// dynamic pairs double the placeholder "!6" into 64 copies, a seventh pair puts a 16,001-byte
// value in each (1,024,104 bytes with the template's 40 trailing bytes), and each of up to 57
// two-byte tokens, in the value once, is then found 64 times and replaced by one byte. The
// tokens start with different bytes, so the searches pass the text with memchr and the
// rewriting itself carries the cost. Near-matching placeholders (NearMatch) may follow the
// tokens: the value's filler is 'a', which the searcher's table reads at its slowest.
struct RewriteFlood {
    static constexpr size_t kMaxTokens = 57;
    static constexpr size_t kValueBytes = 16001;
    static constexpr size_t kTrailingBytes = 40;
    static constexpr size_t kCopies = 64;
    static constexpr size_t kTextBytes = kCopies * kValueBytes + kTrailingBytes;  // 1,024,104

    // Tokens 0 to 34 sort before the near-matching placeholders, the rest after them.
    static std::string Token(size_t index) {
        static constexpr char kFirst[] =
            "0123456789BCDEFGHIJKLMNOPQRSTUVWXYZbcdefghijklmnopqrstuvwxyz";
        return {kFirst[index], '_'};
    }
    static std::string Template() { return "!0" + std::string(kTrailingBytes, 'a'); }
    static ContentCollationParams Request(size_t tokens = kMaxTokens, size_t nearMatches = 0) {
        ContentCollationParams params;
        for (char link = '0'; link < '6'; ++link) {
            const std::string next = {'!', static_cast<char>(link + 1)};
            params.dynamicContent[{'!', link}] = next + next;
        }
        // The tokens spread over the value, filler between them.
        std::string value;
        for (size_t i = 0; i < tokens; ++i) {
            value += std::string((kValueBytes - 2 * tokens) / tokens, 'a') + Token(i);
            params.dynamicContent[Token(i)] = "-";
        }
        value += std::string(kValueBytes - value.size(), 'a');
        params.dynamicContent["!6"] = value;
        for (size_t i = 0; i < nearMatches; ++i) {
            params.dynamicContent[NearMatch(i)] = "x";
        }
        return params;
    }
};

}  // namespace zeltest

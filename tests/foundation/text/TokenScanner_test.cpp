/*
 * Tests for ReplaceTokens, which scans text for $(name) tokens and swaps each for the value from a
 * lookup callback. It reports how many tokens it found and how many it replaced. Unknown tokens
 * stay as written, and inserted values are not scanned again.
 */
#include "foundation/text/TokenScanner.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Ambertide::text::ReplaceTokens;

// An empty result means the token is unknown. $(Same) maps to itself and $(Loop) maps to another
// token, to test self-reference and re-scanning.
std::u16string Lookup(std::u16string_view token) {
    static const std::map<std::u16string, std::u16string> values = {
        {u"$(App.Name)", u"hobrin"}, {u"$(Same)", u"$(Same)"}, {u"$(Loop)", u"$(App.Name)"}};
    const auto it = values.find(std::u16string(token));
    return it != values.end() ? it->second : std::u16string();
}

// In "$($(App.Name))" only the inner token is found. A token whose value equals itself counts as
// found but not replaced.
TEST(TokenScannerTest, ReplacesCountsAndKeepsWhatItCannotResolve) {
    const struct {
        const char16_t* in;
        const char16_t* out;
        uint64_t found;
        uint64_t replaced;
    } cases[] = {
        {u"plain text", u"plain text", 0, 0},
        {u"$(App.Name).exe", u"hobrin.exe", 1, 1},
        {u"$(Unknown) and $(Other)", u"$(Unknown) and $(Other)", 2, 0},
        {u"$($(App.Name))", u"$(hobrin)", 1, 1},
        {u"$() $( ) $(", u"$() $( ) $(", 1, 0},
        {u"$(Same)", u"$(Same)", 1, 0},
        {u"$(Loop)!", u"$(App.Name)!", 1, 1},    // a value is not scanned again
        {u"$(app.name)", u"$(app.name)", 1, 0},  // names are case-sensitive
        {u"a$(App.Name)b$(App.Name)c", u"ahobrinbhobrinc", 2, 2},
    };
    for (const auto& c : cases) {
        const auto r = ReplaceTokens(c.in, Lookup);
        EXPECT_EQ(r.text, c.out);
        EXPECT_EQ(r.found, c.found) << static_cast<int>(r.found);
        EXPECT_EQ(r.replaced, c.replaced);
    }
}

}  // namespace

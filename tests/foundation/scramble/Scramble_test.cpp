/*
 * Tests for the scramble module. They check ComputeMD5 and VerifyMD5 against known digests and
 * padding-boundary lengths, and check that CScrambler round-trips data with the same key and pass
 * count. They also check that changing one key byte changes the output, and that key texts come
 * from machine settings and appear only after ZelSetUpMachine. A null key or zero length selects
 * the Default key text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zelmachine.h>

#include "foundation/scramble/Md5.h"
#include "foundation/scramble/Scrambler.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace Ambertide::scramble;

// Writes each byte as two lower-case hex digits, high nibble first, to match the digest strings
// below.
std::string Hex(const BYTE* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

TEST(MD5Test, MatchesTheReferenceVectors) {
    // The 55-, 56- and 64-byte inputs sit at MD5's padding edges. 55 bytes is the longest input
    // whose padding and length fit in one 64-byte block, while 56 and 64 force an extra block.
    // These cases have no expected digest, so only the compute-and-verify pairing is checked for
    // them.
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'x'), nullptr},  // padding edge lengths: checked against verify below
        {std::string(56, 'x'), nullptr},
        {std::string(64, 'x'), nullptr},
    };
    for (const auto& c : cases) {
        BYTE digest[16];
        const auto* data = reinterpret_cast<const BYTE*>(c.input.data());
        ASSERT_TRUE(ComputeMD5(data, c.input.size(), digest, sizeof digest));
        if (c.digest != nullptr) {
            EXPECT_EQ(Hex(digest, 16), c.digest) << c.input;
        }
        EXPECT_TRUE(VerifyMD5(data, c.input.size(), digest, 16));
        // Flipping one bit of the digest must make verification fail.
        digest[15] ^= 1;
        EXPECT_FALSE(VerifyMD5(data, c.input.size(), digest, 16));
    }
    BYTE digest[16];
    const BYTE one = 1;
    // Null data, zero length, a digest buffer under 16 bytes and a null digest are each refused
    // with false.
    EXPECT_FALSE(ComputeMD5(nullptr, 1, digest, 16));
    EXPECT_FALSE(ComputeMD5(&one, 0, digest, 16));
    EXPECT_FALSE(ComputeMD5(&one, 1, digest, 15));
    EXPECT_FALSE(ComputeMD5(&one, 1, nullptr, 16));
    EXPECT_FALSE(VerifyMD5(&one, 1, nullptr, 16));
}

TEST(ScramblerTest, DescramblesWhatItScrambledForEveryPassCount) {
    // 38 bytes is the length of a braced GUID text, the same length as the key texts loaded below.
    const std::string key = "{11111111-2222-3333-4444-555555555555}";
    const auto* k = reinterpret_cast<const BYTE*>(key.data());
    std::vector<BYTE> plain(300);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<BYTE>(i * 7);
    }
    // -1 is included as a pass count. The test requires only that writer and reader given the same
    // value agree.
    for (int passes : {-1, 1, 2, 5}) {
        std::vector<BYTE> scrambled(plain.size());
        std::vector<BYTE> back(plain.size());
        CScrambler writer(k, static_cast<int>(key.size()), passes);
        ASSERT_TRUE(writer.Scramble(plain.data(), scrambled.data(), plain.size()));
        EXPECT_NE(scrambled, plain);
        CScrambler reader(k, static_cast<int>(key.size()), passes);
        ASSERT_TRUE(reader.Descramble(scrambled.data(), back.data(), back.size()));
        EXPECT_EQ(back, plain) << passes;
    }
    // Another key reads something else; the feedback carries a change to every later byte.
    const std::string other = "{11111111-2222-3333-4444-555555555556}";
    std::vector<BYTE> a(16, 0), b(16, 0);
    // The two keys differ only in their last byte, yet the 16 output bytes differ.
    CScrambler(k, 38, 1).Scramble(plain.data(), a.data(), 16);
    CScrambler(reinterpret_cast<const BYTE*>(other.data()), 38, 1)
        .Scramble(plain.data(), b.data(), 16);
    EXPECT_NE(a, b);
    BYTE out;
    CScrambler s(k, 38, 1);
    // A null input, a zero length or a null output each fail.
    EXPECT_FALSE(s.Scramble(nullptr, &out, 1));
    EXPECT_FALSE(s.Scramble(plain.data(), &out, 0));
    EXPECT_FALSE(s.Descramble(plain.data(), nullptr, 1));
}

class ScramblerKeyTest : public zeltest::MachineTest {};

TEST_F(ScramblerKeyTest, KeyTextsAreSettingsOfTheMachine) {
    DWORD error = 0;
    // Before machine set-up the key text is absent, and the error out-parameter gets
    // ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(LoadKeyText(KeyKind::RegistryValue, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    BYTE out[4];
    const BYTE in[4] = {1, 2, 3, 4};
    // A null key asks for the default key text, which does not exist yet, so scrambling fails.
    EXPECT_FALSE(CScrambler(nullptr, 0, 1).Scramble(in, out, 4));  // no default key yet

    ASSERT_EQ(ZelSetUpMachine(), 0u);
    auto registry = LoadKeyText(KeyKind::RegistryValue);
    auto ini = LoadKeyText(KeyKind::IniValue);
    auto fallback = LoadKeyText(KeyKind::Default);
    ASSERT_TRUE(registry && ini && fallback);
    EXPECT_EQ(registry->size(), 38u);
    EXPECT_EQ(registry->front(), '{');
    EXPECT_NE(*registry, *ini);
    EXPECT_NE(*ini, *fallback);

    // A null key or a length of 0 selects the default key text.
    BYTE byDefault[4], byText[4];
    // Scrambling with a null key and with the Default text explicitly gives the same bytes,
    // showing that the null key resolves to that text.
    ASSERT_TRUE(CScrambler(nullptr, 0, 1).Scramble(in, byDefault, 4));
    ASSERT_TRUE(
        CScrambler(reinterpret_cast<const BYTE*>(fallback->data()), 38, 1).Scramble(in, byText, 4));
    EXPECT_EQ(std::memcmp(byDefault, byText, 4), 0);
}

}  // namespace

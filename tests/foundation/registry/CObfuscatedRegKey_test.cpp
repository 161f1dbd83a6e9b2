#include "foundation/registry/CObfuscatedRegKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <zelmachine.h>

#include "support/MachineRootFixture.h"

namespace {

using Ambertide::CObfuscatedRegKey;
using Ambertide::CRegKey;

// DWORD 5 written with the registry-value key text a set-up machine starts with.
const std::vector<BYTE> kDword5 = {0x51, 0x4E, 0x52, 0x47, 0x01, 0x00, 0x00, 0x00, 0x04,
                                   0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xF3, 0x67,
                                   0x17, 0x3B, 0x98, 0xCF, 0x81, 0x51, 0xCC, 0xAA, 0x13,
                                   0x6C, 0x0D, 0xBD, 0x7E, 0xE7, 0x01, 0x53, 0x1C, 0x5A};

// The fixture calls ZelSetUpMachine first so that the registry-value key text exists; without it
// every scrambled write fails. Create must run before the plain Open, because Open does not create
// the key.
class ObfuscatedKeyTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        ASSERT_EQ(scrambled_.Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Logging"), 0);
        ASSERT_EQ(plain_.Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Logging"), 0);
    }
    // Reads the raw stored bytes with the two-call pattern: a null data pointer asks for the size,
    // then the vector is filled. An empty vector means the query failed.
    std::vector<BYTE> Stored(const char16_t* name, DWORD* type = nullptr) {
        ULONG size = 0;
        if (plain_.QueryValue(name, type, nullptr, &size) != 0) {
            return {};
        }
        std::vector<BYTE> data(size);
        plain_.QueryValue(name, type, data.data(), &size);
        return data;
    }
    // Plants arbitrary bytes as REG_BINARY without scrambling them, so the tests can feed damaged
    // or foreign blobs to the wrapper.
    void Store(const char16_t* name, const std::vector<BYTE>& blob) {
        ASSERT_EQ(plain_.SetValue(name, REG_BINARY, blob.data(), static_cast<ULONG>(blob.size())),
                  0);
    }

    // Writes and reads through the scrambling layer.
    CObfuscatedRegKey scrambled_;
    // Sees the same key unscrambled, as plain registry data.
    CRegKey plain_;
};

// A DWORD 5 gives 36 bytes, which is the 32-byte header plus 4 payload bytes. Writing it twice
// gives the same blob, so the encoding has no random part.
TEST_F(ObfuscatedKeyTest, ADwordIsStoredAsTheFixedThirtySixByteBlob) {
    ASSERT_EQ(scrambled_.SetDWORDValue(u"Logging Mechanism", 5), 0);
    DWORD type = 0;
    EXPECT_EQ(Stored(u"Logging Mechanism", &type), kDword5);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    ASSERT_EQ(scrambled_.SetDWORDValue(u"Logging Mechanism", 5), 0);
    EXPECT_EQ(Stored(u"Logging Mechanism"), kDword5);  // the same bytes every time
    DWORD value = 0;
    // The name is given in lower case and still matches, because registry value names compare
    // without case.
    EXPECT_EQ(scrambled_.QueryDWORDValue(u"logging mechanism", value), 0);
    EXPECT_EQ(value, 5u);
}

// Flipping one bit in any of the 36 bytes must make the value unreadable, so every byte, header
// included, is checked on read.
TEST_F(ObfuscatedKeyTest, AnyDamageMakesTheValueUnreadable) {
    for (size_t i = 0; i < kDword5.size(); ++i) {
        std::vector<BYTE> damaged = kDword5;
        damaged[i] ^= 0x01;
        Store(u"v", damaged);
        DWORD value = 0;
        EXPECT_EQ(scrambled_.QueryDWORDValue(u"v", value), ERROR_INVALID_DATA) << "byte " << i;
    }
    // 31 bytes is shorter than the 32-byte header. One extra trailing byte also fails, so the
    // length must match the payload exactly.
    Store(u"short", std::vector<BYTE>(kDword5.begin(), kDword5.begin() + 31));
    DWORD type = 0;
    EXPECT_EQ(scrambled_.QueryValue(u"short", &type, nullptr, nullptr), ERROR_INVALID_DATA);
    std::vector<BYTE> longer = kDword5;
    longer.push_back(0);
    Store(u"long", longer);
    EXPECT_EQ(scrambled_.QueryValue(u"long", &type, nullptr, nullptr), ERROR_INVALID_DATA);
    // A genuine REG_DWORD is not a blob, so the wrapper rejects it rather than passing it through.
    ASSERT_EQ(plain_.SetDWORDValue(u"plain", 5), 0);
    DWORD value = 0;
    EXPECT_EQ(scrambled_.QueryDWORDValue(u"plain", value), ERROR_INVALID_DATA);
    EXPECT_EQ(scrambled_.QueryValue(u"missing", &type, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    // The wrapper requires a type pointer even when the value exists.
    EXPECT_EQ(scrambled_.QueryValue(u"plain", nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(ObfuscatedKeyTest, TextsAreStoredAsUtf8AndReadAsUtf16) {
    ASSERT_EQ(scrambled_.SetStringValue(u"Name", u"abc"), 0);
    auto blob = Stored(u"Name");
    ASSERT_EQ(blob.size(), 36u);  // 3 letters and a null byte
    // Byte 8 holds the payload length, which is "abc" in UTF-8 plus its null (4). Byte 12 holds
    // the original type.
    EXPECT_EQ(blob[8], 4);
    EXPECT_EQ(blob[12], REG_SZ);
    WCHAR text[8];
    ULONG chars = 8;
    EXPECT_EQ(scrambled_.QueryStringValue(u"Name", text, &chars), 0);
    // The character count includes the terminator: 3 letters plus 1.
    EXPECT_EQ(chars, 4u);
    EXPECT_EQ(std::u16string(text), u"abc");
    chars = 2;
    // A 2-character buffer cannot hold 4 units, so the call answers ERROR_MORE_DATA.
    EXPECT_EQ(scrambled_.QueryStringValue(u"Name", text, &chars), ERROR_MORE_DATA);

    ASSERT_EQ(scrambled_.SetStringValue(u"Wide", u"d\u00e9j\u00e0 \u20ac"), 0);
    std::u16string read;
    EXPECT_EQ(scrambled_.QueryString(u"Wide", read), 0);
    EXPECT_EQ(read, u"d\u00e9j\u00e0 \u20ac");
    ASSERT_EQ(scrambled_.SetStringValue(u"Empty", u""), 0);
    EXPECT_EQ(scrambled_.QueryString(u"Empty", read), 0);
    EXPECT_EQ(read, u"");

    // An expandable text keeps its UTF-16 bytes.
    ASSERT_EQ(scrambled_.SetStringValue(u"Path", u"%T%", REG_EXPAND_SZ), 0);
    // The payload is 8 bytes: three UTF-16 units plus a null, at 2 bytes each.
    EXPECT_EQ(Stored(u"Path").size(), 32u + 8u);
    EXPECT_EQ(scrambled_.QueryString(u"Path", read), 0);
    EXPECT_EQ(read, u"%T%");
}

TEST_F(ObfuscatedKeyTest, AMultiStringThatDoesNotFitZeroesTheBuffer) {
    // The literal ends in a double null that terminates the list.
    ASSERT_EQ(scrambled_.SetMultiStringValue(u"List", u"one\0two\0"), 0);
    WCHAR buffer[16];
    ULONG chars = 16;
    ASSERT_EQ(scrambled_.QueryMultiStringValue(u"List", buffer, &chars), 0);
    // The count is 9 units: "one", null, "two", null, plus the list terminator.
    EXPECT_EQ(chars, 9u);
    EXPECT_EQ(std::u16string(buffer, 9), std::u16string(u"one\0two\0\0", 9));

    std::vector<WCHAR> small(5, u'x');
    ULONG bytes = 10;
    DWORD type = 0;
    // The 10-byte buffer is smaller than the 18 bytes needed (9 units times 2). The call reports
    // 18 and clears the caller's buffer instead of leaving a partial list in it.
    EXPECT_EQ(scrambled_.QueryValue(u"List", &type, small.data(), &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, 18u);
    EXPECT_EQ(small, std::vector<WCHAR>(5, u'\0'));
}

// Binary reads follow the Win32 rules: a null buffer returns the size, and a short buffer returns
// ERROR_MORE_DATA with the needed size.
TEST_F(ObfuscatedKeyTest, BinaryBuffersFollowTheWin32Convention) {
    const BYTE data[] = {9, 8, 7, 6, 5};
    ASSERT_EQ(scrambled_.SetBinaryValue(u"Blob", data, sizeof data), 0);
    ULONG size = 0;
    DWORD type = 0;
    EXPECT_EQ(scrambled_.QueryValue(u"Blob", &type, nullptr, &size), 0);
    EXPECT_EQ(size, 5u);
    BYTE small[2];
    size = sizeof small;
    EXPECT_EQ(scrambled_.QueryBinaryValue(u"Blob", small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);
    BYTE out[8];
    size = sizeof out;
    EXPECT_EQ(scrambled_.QueryBinaryValue(u"Blob", out, &size), 0);
    EXPECT_EQ(std::memcmp(out, data, sizeof data), 0);
    // A zero-length write is refused.
    EXPECT_EQ(scrambled_.SetValue(u"none", REG_BINARY, data, 0), ERROR_INVALID_PARAMETER);
}

// This fixture never calls ZelSetUpMachine, so no key text is available.
class ObfuscatedKeyWithoutSetUpTest : public zeltest::MachineTest {};

// Without key text, writes fail with ERROR_ENCRYPTION_FAILED. A well-formed blob then reads as
// ERROR_DECRYPTION_FAILED rather than ERROR_INVALID_DATA.
TEST_F(ObfuscatedKeyWithoutSetUpTest, NoKeyTextMeansNoScrambledValues) {
    CObfuscatedRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon"), 0);
    EXPECT_EQ(key.SetDWORDValue(u"v", 5), ERROR_ENCRYPTION_FAILED);
    CRegKey plain;
    ASSERT_EQ(plain.Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon"), 0);
    ASSERT_EQ(plain.SetBinaryValue(u"blob", kDword5.data(), static_cast<ULONG>(kDword5.size())), 0);
    DWORD value = 0;
    EXPECT_EQ(key.QueryDWORDValue(u"blob", value), ERROR_DECRYPTION_FAILED);
}

}  // namespace

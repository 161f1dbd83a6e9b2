/*
 * Checks conversion of GUIDs to and from their braced text form, GUID generation and task-memory
 * allocation. StringFromGUID2 writes into a caller's buffer and returns the character count
 * including its terminator. StringFromCLSID allocates the text with task memory, which the caller
 * frees with CoTaskMemFree. CLSIDFromString and IIDFromString parse the same form but report bad
 * text with different codes, and both zero their output when they fail.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <windows.h>
#include <objbase.h>

namespace {

const GUID kSample = {0xB62A9F7D, 0x4F97, 0x4740, {0x9E, 0xEE, 0x35, 0x54, 0xF2, 0xAD, 0x2E, 0x4B}};
const char16_t kSampleText[] = u"{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}";

TEST(GuidTextTest, FormatsBracedUpperCase) {
    OLECHAR buffer[64];
    // Braces, 32 hex digits and 4 hyphens make 38 characters, and the terminator makes 39. A
    // 39-wide buffer is therefore the smallest that works, and 38 yields 0.
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 64), 39);
    EXPECT_EQ(std::u16string(buffer), kSampleText);
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
    EXPECT_EQ(StringFromGUID2(kSample, nullptr, 64), 0);
    EXPECT_EQ(StringFromGUID2(GUID_NULL, buffer, 64), 39);
    EXPECT_EQ(std::u16string(buffer), u"{00000000-0000-0000-0000-000000000000}");
}

TEST(GuidTextTest, RoundTripsThroughBothParsers) {
    const GUID cases[] = {
        kSample,
        GUID_NULL,
        {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
    };
    // Each case must come back equal from both parsers, including the all-zero and all-ones
    // values.
    for (const GUID& guid : cases) {
        LPOLESTR text = nullptr;
        ASSERT_EQ(StringFromCLSID(guid, &text), S_OK);
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromString(text, &clsid), S_OK);
        EXPECT_TRUE(IsEqualGUID(clsid, guid));
        IID iid{};
        EXPECT_EQ(IIDFromString(text, &iid), S_OK);
        EXPECT_TRUE(iid == guid);
        CoTaskMemFree(text);
    }
}

// Hex digits are read in either case, though formatting writes upper case.
TEST(GuidTextTest, ReadsLowerCaseDigits) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromString(u"{b62a9f7d-4f97-4740-9eee-3554f2ad2e4b}", &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, kSample));
}

TEST(GuidTextTest, RejectsTextsThatAreNotABracedGuid) {
    // Each entry breaks one rule: empty text, missing braces, a missing closing brace, trailing
    // text, a last group one digit short or long, a moved hyphen, a non-hex digit, a wrong
    // separator, a leading space, other brackets, or a name that is not a GUID.
    const char16_t* bad[] = {
        u"",
        u"B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B",
        u"{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B",
        u"{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}x",
        u"{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4}",
        u"{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4BB}",
        u"{B62A9F7D4F97-4740-9EEE-3554F2AD2E4B0}",
        u"{B62A9F7G-4F97-4740-9EEE-3554F2AD2E4B}",
        u"{B62A9F7D-4F97-4740-9EEE_3554F2AD2E4B}",
        u"{ B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}",
        u"(B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B)",
        u"Marl.Service",
    };
    for (const char16_t* text : bad) {
        // Starting from kSample makes the zeroing on failure observable.
        CLSID clsid = kSample;
        EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING);
        EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_NULL));
        IID iid = kSample;
        EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
        EXPECT_TRUE(IsEqualIID(iid, IID_NULL));
    }
}

TEST(GuidTextTest, NullTextGivesTheNullGuidAndNullOutIsRejected) {
    CLSID clsid = kSample;
    // Null text is read as the null GUID and the call succeeds.
    EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_NULL));
    EXPECT_EQ(CLSIDFromString(kSampleText, nullptr), E_INVALIDARG);
    EXPECT_EQ(IIDFromString(kSampleText, nullptr), E_INVALIDARG);
    EXPECT_EQ(StringFromCLSID(kSample, nullptr), E_INVALIDARG);
}

TEST(CoCreateGuidTest, GivesDistinctVersionFourGuids) {
    std::set<std::u16string> seen;
    for (int i = 0; i < 100; ++i) {
        GUID guid{};
        ASSERT_EQ(CoCreateGuid(&guid), S_OK);
        // The top four bits of Data3 hold the version and must read 4. The top two bits of
        // Data4[0] must be binary 10.
        EXPECT_EQ(guid.Data3 >> 12, 4);
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
        OLECHAR text[39];
        ASSERT_EQ(StringFromGUID2(guid, text, 39), 39);
        // The text form is the set key, so 100 entries at the end means no GUID repeated.
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(TaskMemoryTest, AllocatesReallocatesAndFrees) {
    // A zero-size request still returns a block.
    void* block = CoTaskMemAlloc(0);
    EXPECT_NE(block, nullptr);
    block = CoTaskMemRealloc(block, 64);
    ASSERT_NE(block, nullptr);
    // Writing the last byte checks that the block really grew to 64.
    static_cast<char*>(block)[63] = 'x';
    EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr) << "a zero size frees the block";
    // A null block makes realloc act as a fresh allocation. Freeing null is accepted.
    block = CoTaskMemRealloc(nullptr, 8);
    EXPECT_NE(block, nullptr);
    CoTaskMemFree(block);
    CoTaskMemFree(nullptr);
}

}  // namespace

// Character types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows.h"

namespace {

// The text is ten UTF-16 units. Indexes 7 and 8 are the two halves of one surrogate pair; each is
// classified on its own, and neither counts as letter or digit.
TEST(StringTypeTest, UnicodeLettersAndDigitsAreClassifiedWhateverTheLocale) {
    const std::u16string text = u"aZ9é—Ω \xD83D\xDE00.";
    // There is one type word per UTF-16 unit, matching the count passed in.
    std::vector<WORD> types(text.size());
    ASSERT_TRUE(
        GetStringTypeW(CT_CTYPE1, text.data(), static_cast<int>(text.size()), types.data()));
    const WORD alnum = C1_ALPHA | C1_DIGIT;
    EXPECT_TRUE(types[0] & C1_LOWER);
    EXPECT_TRUE(types[1] & C1_UPPER);
    EXPECT_TRUE(types[2] & C1_DIGIT);
    EXPECT_TRUE(types[3] & C1_ALPHA) << "é";
    EXPECT_FALSE(types[4] & alnum) << "—";
    EXPECT_TRUE(types[4] & C1_PUNCT) << "—";
    EXPECT_TRUE(types[5] & C1_UPPER) << "Ω";
    EXPECT_TRUE(types[6] & C1_BLANK);
    EXPECT_FALSE(types[7] & alnum);
    EXPECT_FALSE(types[8] & alnum);
    EXPECT_TRUE(types[9] & C1_PUNCT);
    WORD one[2];
    // CT_CTYPE2 fails with ERROR_NOT_SUPPORTED, and a zero length fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(GetStringTypeW(CT_CTYPE2, u"a", 1, one));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_FALSE(GetStringTypeW(CT_CTYPE1, u"a", 0, one));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

}  // namespace

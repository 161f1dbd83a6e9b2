/*
 * Tests Messaging::JSONParser, which holds one JSON document, parses it from a UTF-16 string or a
 * UTF-16LE file, answers typed lookups by member name, edits members and arrays, and serializes
 * the result back. Each test builds its own parser. File input goes through StreamOf, which writes
 * the bytes to an anonymous temporary file and rewinds it so the parser reads from the first byte.
 * The tests pin down what is refused (trailing text, non-standard syntax, too deep a nesting, an
 * odd byte count, UTF-8), that a refused parse keeps the previous document, and the member order
 * that edits leave behind.
 */
#include "programs/registrar/JSONParser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/WideText.h"

namespace {

using zeltest::Utf16LE;

using Messaging::JSONParser;

// A stream holding the bytes, read from the start.
std::unique_ptr<FILE, int (*)(FILE*)> StreamOf(const std::string& bytes) {
    // tmpfile makes a file that is removed once closed. The returned pointer's deleter is fclose,
    // so the stream lives until the pointer goes out of scope.
    FILE* file = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), file);
    rewind(file);
    return {file, fclose};
}

TEST(JSONParserTest, StartsNullAndEmpty) {
    JSONParser parser;
    EXPECT_TRUE(parser.IsEmpty());
    EXPECT_EQ(parser.SerializeToString(), u"null");
    // Clear leaves a null document null. On a parsed or built object it gives "{}", as the
    // AddToArray test shows.
    parser.Clear();  // not an object: stays as it is
    EXPECT_EQ(parser.SerializeToString(), u"null");
}

// Each text is refused both as a string and as a file's UTF-16LE contents.
TEST(JSONParserTest, ParsesOnlyWholeStandardDocumentsAndKeepsTheOldOneOnError) {
    JSONParser parser;
    ASSERT_TRUE(parser.ParseFromString(u"{\"a\":1}"));
    // Each text fails for its own reason: it is empty, has text after the document, has a trailing
    // comma, has a comment, has a lone high surrogate, has a NUL followed by more text, has a
    // number of about 1.94e309 (past the double range of about 1.8e308), or hides a second
    // "registry" member after a NUL.
    for (const std::u16string& text : std::vector<std::u16string>{
             u"", u"{\"a\":1} x", u"{\"a\":1,}", u"{/*c*/}", u"{\"a\":\"\xD800\"}",
             std::u16string(u"{}\0{", 4), u"{\"a\":[1941110001e300]}",
             u"{\"registry\":[]}" + std::u16string(1, u'\0') +
                 u",\"registry\":[{\"appcode\":\"B\"}]}"}) {
        const std::string shown(text.begin(), text.end());
        EXPECT_FALSE(parser.ParseFromString(text)) << shown;
        // After every refusal the document parsed before the loop, {"a":1}, is still there. This
        // is checked after both the string form and the file form.
        EXPECT_EQ(parser.SerializeToString(), u"{\"a\":1}");
        auto file = StreamOf(Utf16LE(text, true));
        EXPECT_FALSE(parser.ParseFromFile(file.get())) << shown;
        EXPECT_EQ(parser.SerializeToString(), u"{\"a\":1}");
    }
    // Half a UTF-16 unit at the end of a file.
    auto odd = StreamOf(Utf16LE(u"{}", true) + " ");
    // A refused file read also keeps the old document. The next valid parse then replaces it, and
    // serialization drops the surrounding whitespace and the space after the comma.
    EXPECT_FALSE(parser.ParseFromFile(odd.get()));
    EXPECT_TRUE(parser.ParseFromString(u" [1, 2] \n"));
    EXPECT_EQ(parser.SerializeToString(), u"[1,2]");
}

TEST(JSONParserTest, DeepNestingIsAnErrorNotACrash) {
    JSONParser parser;
    // 200000 opening brackets are enough that unbounded recursion could exhaust the stack. The
    // expectation is a false return from both the string and the file path.
    const std::u16string deep(200000, u'[');
    EXPECT_FALSE(parser.ParseFromString(deep));
    auto file = StreamOf(Utf16LE(deep, true));
    EXPECT_FALSE(parser.ParseFromFile(file.get()));
}

TEST(JSONParserTest, GettersAnswerOnlyForTheirOwnType) {
    JSONParser parser;
    ASSERT_TRUE(parser.ParseFromString(
        u"{\"b\":true,\"s\":\"x\",\"i\":-5,\"big\":5000000000,\"d\":1.5,\"n\":null}"));
    // Each getter returns true only when the member exists and holds that type. -5 fails GetUint.
    // 5000000000 is above the int32 maximum of 2147483647, so GetInt fails while both 64-bit
    // getters succeed. An integer fails GetDouble, and null fails GetString. On a root array, even
    // the name "0" finds nothing.
    bool b = false;
    std::u16string s;
    int32_t i = 0;
    int64_t i64 = 0;
    uint32_t u = 0;
    uint64_t u64 = 0;
    double d = 0;
    EXPECT_TRUE(parser.GetBool(u"b", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(parser.GetString(u"s", s));
    EXPECT_EQ(s, u"x");
    EXPECT_TRUE(parser.GetInt(u"i", i));
    EXPECT_EQ(i, -5);
    EXPECT_FALSE(parser.GetUint(u"i", u));
    EXPECT_FALSE(parser.GetInt(u"big", i));
    EXPECT_TRUE(parser.GetInt64(u"big", i64));
    EXPECT_TRUE(parser.GetUint64(u"big", u64));
    EXPECT_EQ(u64, 5000000000u);
    EXPECT_TRUE(parser.GetDouble(u"d", d));
    EXPECT_EQ(d, 1.5);
    EXPECT_FALSE(parser.GetDouble(u"i", d));  // an integer is not a floating-point number
    EXPECT_FALSE(parser.GetString(u"n", s));
    EXPECT_FALSE(parser.GetBool(u"missing", b));
    ASSERT_TRUE(parser.ParseFromString(u"[true]"));
    EXPECT_FALSE(parser.GetBool(u"0", b));
}

// With a key, each element must be an object whose key member is a string; with an empty key, each
// element must itself be a string. The first element that does not fit ends the read with false,
// and the values read before it are kept. For example, the first row yields {"A"} and then stops
// at {"other":"B"}. An empty array returns true. A missing member, an object in place of an array,
// and a root array all return false with nothing read.
TEST(JSONParserTest, ArrayValuesStopAtTheFirstElementThatDoesNotFit) {
    struct Case {
        const char16_t* document;
        const char16_t* key;
        bool ok;
        std::vector<std::u16string> values;
    };
    const Case cases[] = {
        {u"{\"r\":[{\"appcode\":\"A\"},{\"other\":\"B\"}]}", u"appcode", false, {u"A"}},
        {u"{\"r\":[{\"appcode\":\"A\"},{\"appcode\":\"B\",\"x\":1}]}",
         u"appcode",
         true,
         {u"A", u"B"}},
        {u"{\"r\":[{\"appcode\":1}]}", u"appcode", false, {}},
        {u"{\"r\":[\"A\",{\"appcode\":\"B\"}]}", u"appcode", false, {}},
        {u"{\"r\":[\"A\",\"B\",3]}", u"", false, {u"A", u"B"}},
        {u"{\"r\":[]}", u"appcode", true, {}},
        {u"{\"r\":{}}", u"appcode", false, {}},
        {u"{\"q\":[]}", u"appcode", false, {}},
        {u"[]", u"", false, {}},
    };
    for (const Case& c : cases) {
        JSONParser parser;
        ASSERT_TRUE(parser.ParseFromString(c.document));
        std::vector<std::u16string> values;
        EXPECT_EQ(parser.GetArrayValues(u"r", values, c.key), c.ok)
            << std::string(c.document, c.document + std::char_traits<char16_t>::length(c.document));
        EXPECT_EQ(values, c.values);
    }
}

TEST(JSONParserTest, SetMemberMovesAnExistingNameToTheEnd) {
    JSONParser parser;
    ASSERT_TRUE(parser.ParseFromString(u"{\"a\":1,\"b\":2,\"c\":3}"));
    // "a" is removed and the last member "c" moves into its slot, giving c,b. "a" is then appended
    // with 9, giving c,b,a.
    parser.SetInt(u"a", 9);
    // The last member takes the removed one's place, the new one goes last.
    EXPECT_EQ(parser.SerializeToString(), u"{\"c\":3,\"b\":2,\"a\":9}");
    parser.SetString(u"s", u"t");
    parser.SetBool(u"f", false);
    parser.SetDouble(u"d", 0.5);
    EXPECT_EQ(parser.SerializeToString(),
              u"{\"c\":3,\"b\":2,\"a\":9,\"s\":\"t\",\"f\":false,\"d\":0.5}");

    JSONParser array;
    ASSERT_TRUE(array.ParseFromString(u"[1]"));
    // Setting a member on a non-object document replaces the whole document, so the [1] is
    // dropped.
    array.SetUint64(u"u", 7);  // not an object: becomes one
    EXPECT_EQ(array.SerializeToString(), u"{\"u\":7}");
}

TEST(JSONParserTest, AddToArrayMakesTheObjectAndTheArrayItNeeds) {
    // AddToArray returns the array's size after the add. With a key, the value is wrapped as
    // {key:value}; with an empty key, it is added as a plain string. The root object and the array
    // are created on first use.
    JSONParser parser;
    EXPECT_EQ(parser.AddToArray(u"registry", u"A", u"appcode"), 1u);
    EXPECT_EQ(parser.AddToArray(u"registry", u"B", u"appcode"), 2u);
    EXPECT_EQ(parser.AddToArray(u"plain", u"x", u""), 1u);
    EXPECT_EQ(parser.SerializeToString(),
              u"{\"registry\":[{\"appcode\":\"A\"},{\"appcode\":\"B\"}],\"plain\":[\"x\"]}");
    parser.SetInt(u"n", 1);
    // "n" held the integer 1, so it becomes a new array ["y"] and the size returned is 1, not 2.
    EXPECT_EQ(parser.AddToArray(u"n", u"y", u""), 1u);  // a member that is no array is replaced
    parser.Clear();
    EXPECT_TRUE(parser.IsEmpty());
    EXPECT_EQ(parser.SerializeToString(), u"{}");
}

TEST(JSONParserTest, FilesAreUtf16LEWithAByteOrderMark) {
    JSONParser parser;
    // é and the emoji (a surrogate pair in UTF-16) check that non-ASCII text survives the round
    // trip through the file.
    parser.AddToArray(u"registry", u"\u00e9\U0001F600", u"appcode");
    FILE* out = tmpfile();
    parser.SerializeToFile(out);
    ASSERT_EQ(ferror(out), 0);
    // The stream is still at its end after the write, so ftell gives the number of bytes written.
    const long size = ftell(out);
    rewind(out);
    std::string bytes(static_cast<size_t>(size), '\0');
    ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), out), bytes.size());
    fclose(out);
    EXPECT_EQ(bytes, Utf16LE(u"{\"registry\":[{\"appcode\":\"\u00e9\U0001F600\"}]}", true));

    // Read back with and without the mark; the same text in UTF-8 is not a document.
    for (const std::string& input :
         std::vector<std::string>{bytes, bytes.substr(2), std::string("{\"registry\":[]}"),
                                  std::string("\xEF\xBB\xBF{}")}) {
        JSONParser reader;
        auto file = StreamOf(input);
        // A parse is expected when the second byte is zero, which is true for "{" in UTF-16LE
        // without the mark, or when the first byte is 0xFF, the UTF-16LE mark. The plain UTF-8
        // text and the UTF-8 mark version meet neither test and are refused.
        const bool utf16 = input.size() > 1 && input[1] == '\0';
        const bool parsed = reader.ParseFromFile(file.get());
        EXPECT_EQ(parsed, utf16 || input[0] == '\xFF') << input.size();
        if (parsed) {
            std::vector<std::u16string> codes;
            EXPECT_TRUE(reader.GetArrayValues(u"registry", codes, u"appcode"));
            EXPECT_EQ(codes, std::vector<std::u16string>{u"\u00e9\U0001F600"});
        }
    }
}

}  // namespace

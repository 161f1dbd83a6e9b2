/*
 * Exercises the JSONFormatter facade over a JSON document. Parse accepts a single object, and a
 * failed parse leaves the earlier document in place. Each typed getter succeeds only when the
 * stored value fits the asked type. The Add and Append calls copy values in, and Serialize writes
 * compact text. Each test builds its own formatters, so no state is shared; object getters and
 * adders are checked for deep copies that outlive their source.
 */
#include "messaging/json/JSONFormatter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"

namespace {

using Quillon::JSONFormatter;

// A parse failure is only a nonfatal expectation, so the test goes on with whatever the formatter
// then holds and its later checks show the damage.
JSONFormatter Parsed(const std::u16string& text) {
    JSONFormatter f;
    EXPECT_TRUE(f.Parse(text)) << "for a test document that must parse";
    return f;
}

// A default-built formatter already holds an object root, so Serialize gives the two braces rather
// than empty text or null.
TEST(JSONFormatterTest, NewFacadeIsAnEmptyObject) {
    EXPECT_EQ(JSONFormatter().Serialize(), u"{}");
}

// Only the first case parses: blanks, tabs, CR and LF around the object are skipped. An array or
// string root, text after the object, a second object, a trailing comma, a comment, non-JSON text
// and the empty text are each refused.
TEST(JSONFormatterTest, ParseAcceptsOnlyOneObjectWithWhiteSpaceAround) {
    struct Case {
        std::u16string text;
        bool parses;
    } const cases[] = {
        {u" \t\r\n{\"a\":1}\n ", true},
        {u"[1,2]", false},
        {u"\"text\"", false},
        {u"{\"a\":1} x", false},
        {u"{\"a\":1}{\"b\":2}", false},
        {u"{\"a\":1,}", false},
        {u"{\"a\":1 /* c */}", false},
        {u"not json", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        JSONFormatter f;
        // The message narrows each char16_t to char by truncation, which is enough for these ASCII
        // cases.
        EXPECT_EQ(f.Parse(c.text), c.parses) << std::string(c.text.begin(), c.text.end());
    }
}

// After a failure the root is still the default empty object. After a good parse, a refused text
// that differs only by trailing words leaves {"a":"b"} as it was, so a failed Parse replaces
// nothing.
TEST(JSONFormatterTest, FailedParseKeepsTheEarlierDocument) {
    JSONFormatter f;
    EXPECT_FALSE(f.Parse(u"not json"));
    EXPECT_EQ(f.Serialize(), u"{}");

    ASSERT_TRUE(f.Parse(u"{\"a\":\"b\"}"));
    EXPECT_FALSE(f.Parse(u"{\"a\":1} trailing"));
    EXPECT_EQ(f.Serialize(), u"{\"a\":\"b\"}");
}

// The NUL is pushed on its own because a u"" literal turned into a std::u16string would end there;
// Parse reads only up to it, so the text after it is ignored.
TEST(JSONFormatterTest, ParseStopsAtTheFirstNulCharacter) {
    JSONFormatter f;
    std::u16string text = u"{\"a\":1}";
    text.push_back(u'\0');
    text += u"garbage";
    ASSERT_TRUE(f.Parse(text));
    EXPECT_EQ(f.Serialize(), u"{\"a\":1}");
}

// Parse of [1] returns false, yet the array becomes the held document, unlike the failed parses
// above; with a non-array-object root the getters find no member and AddString and AppendString
// leave it as it is.
TEST(JSONFormatterTest, ArrayRootHasNoMembersAndIgnoresAdds) {
    JSONFormatter f;
    EXPECT_FALSE(f.Parse(u"[1]"));
    std::u16string s;
    EXPECT_FALSE(f.GetString(u"a", s));
    f.AddString(u"a", u"b");
    f.AppendString(u"list", u"x");
    EXPECT_EQ(f.Serialize(), u"[1]");
}

// The 300 opening brackets nest past the allowed depth, so the whole text is refused and the empty
// root stays.
TEST(JSONFormatterTest, RefusesTooDeepNestingAndEscapedLoneSurrogates) {
    std::u16string deep = u"{\"a\":";
    for (int i = 0; i < 300; ++i) {
        deep += u"[";
    }
    for (int i = 0; i < 300; ++i) {
        deep += u"]";
    }
    deep += u"}";
    JSONFormatter f;
    EXPECT_FALSE(f.Parse(deep));
    EXPECT_EQ(f.Serialize(), u"{}");

    // An escaped low surrogate alone, or a high surrogate with no low half after it, is refused as
    // well.
    EXPECT_FALSE(f.Parse(u"{\"a\":\"\\udc00\"}"));
    EXPECT_FALSE(f.Parse(u"{\"a\":\"\\ud800\"}"));
    // Brackets inside strings do not count as nesting, and a proper pair is one character.
    ASSERT_TRUE(
        f.Parse(u"{\"a\":\"" + std::u16string(400, u'[') + u"\",\"b\":\"\\ud83d\\ude00\"}"));
    std::u16string pair;
    ASSERT_TRUE(f.GetString(u"b", pair));
    // Comparing with the \U literal checks that the escape pair was decoded into its two UTF-16
    // units, not kept as escape text.
    EXPECT_EQ(pair, u"\U0001F600");
}

// Each text overflows a double at a different place: in the root object, inside an array, and
// negative in a nested object. Each must fail and keep the {"kept":1} parsed just before.
TEST(JSONFormatterTest, NumbersTooLargeForADoubleAreAParseError) {
    for (const std::u16string text :
         {u"{\"a\":7834341e308}", u"{\"a\":[1e400]}", u"{\"a\":{\"b\":-1e309}}"}) {
        JSONFormatter f;
        ASSERT_TRUE(f.Parse(u"{\"kept\":1}"));
        EXPECT_FALSE(f.Parse(text)) << std::string(text.begin(), text.end());
        EXPECT_EQ(f.Serialize(), u"{\"kept\":1}");
    }
    // The largest finite double parses and writes back digit for digit, so the limit itself is not
    // refused.
    JSONFormatter f;
    ASSERT_TRUE(f.Parse(u"{\"a\":1.7976931348623157e308}"));
    EXPECT_EQ(f.Serialize(), u"{\"a\":1.7976931348623157e308}");
}

// The getters follow how the text wrote the number, not its value: 5 is held as an integer, so
// GetDouble refuses it, while 5.0 and 1e2 are doubles. 18446744073709551616 is 2^64, one past the
// uint64 range, so it is held as a double.
TEST(JSONFormatterTest, NumberGettersFollowHowTheNumberIsHeld) {
    const JSONFormatter f = Parsed(
        u"{\"five\":5,\"fiveDotZero\":5.0,\"minusOne\":-1,\"twoTo32\":4294967296,"
        u"\"exp\":1e2,\"huge\":18446744073709551616,\"flag\":true,\"text\":\"5\"}");
    double d = 0;
    EXPECT_FALSE(f.GetDouble(u"five", d));
    ASSERT_TRUE(f.GetDouble(u"fiveDotZero", d));
    EXPECT_EQ(d, 5.0);
    EXPECT_TRUE(f.GetDouble(u"exp", d));
    EXPECT_EQ(d, 100.0);
    EXPECT_TRUE(f.GetDouble(u"huge", d));

    int32_t i = 7;
    uint32_t u = 7;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    // A refused getter leaves its output at 7. GetInt refuses a double, 4294967296 (2^32, above
    // int32) and a string, and GetUInt refuses -1.
    EXPECT_FALSE(f.GetInt(u"fiveDotZero", i));
    EXPECT_FALSE(f.GetInt(u"twoTo32", i));
    EXPECT_FALSE(f.GetInt(u"text", i));
    EXPECT_EQ(i, 7);
    EXPECT_FALSE(f.GetUInt(u"minusOne", u));
    EXPECT_EQ(u, 7u);
    ASSERT_TRUE(f.GetInt64(u"twoTo32", i64));
    EXPECT_EQ(i64, int64_t{1} << 32);
    EXPECT_FALSE(f.GetUInt64(u"minusOne", u64));
    EXPECT_FALSE(f.GetInt64(u"huge", i64));
    ASSERT_TRUE(f.GetInt(u"minusOne", i));
    EXPECT_EQ(i, -1);

    // GetBool reads only true or false, not a number or a missing name.
    bool b = false;
    EXPECT_TRUE(f.GetBool(u"flag", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(f.GetBool(u"five", b));
    EXPECT_FALSE(f.GetBool(u"missing", b));
}

// Added values follow the same rules: 7 reads through all four integer getters but not GetDouble,
// and -7 only through the signed ones. The uint64 maximum reads only through GetUInt64, since it
// exceeds int64.
TEST(JSONFormatterTest, AddedIntegersReadBackThroughEveryGetterThatHoldsThem) {
    JSONFormatter f;
    f.AddInt(u"pos", 7);
    f.AddInt(u"neg", -7);
    f.AddUInt64(u"big", std::numeric_limits<uint64_t>::max());
    int32_t i = 0;
    uint32_t u = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double d = 0;
    EXPECT_TRUE(f.GetInt(u"pos", i));
    EXPECT_TRUE(f.GetUInt(u"pos", u));
    EXPECT_TRUE(f.GetInt64(u"pos", i64));
    EXPECT_TRUE(f.GetUInt64(u"pos", u64));
    EXPECT_FALSE(f.GetDouble(u"pos", d));
    EXPECT_TRUE(f.GetInt(u"neg", i));
    EXPECT_TRUE(f.GetInt64(u"neg", i64));
    EXPECT_FALSE(f.GetUInt(u"neg", u));
    EXPECT_FALSE(f.GetUInt64(u"neg", u64));
    ASSERT_TRUE(f.GetUInt64(u"big", u64));
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(f.GetInt64(u"big", i64));
}

TEST(JSONFormatterTest, GetStringReadsWholeStringAndFirstOfEqualNames) {
    const JSONFormatter f = Parsed(u"{\"a\":\"x\\u0000y\",\"d\":\"first\",\"d\":\"second\"}");
    std::u16string s;
    ASSERT_TRUE(f.GetString(u"a", s));
    EXPECT_EQ(s, std::u16string(u"x\0y", 3));
    ASSERT_TRUE(f.GetString(u"d", s));
    EXPECT_EQ(s, u"first");
    s = u"kept";
    EXPECT_FALSE(f.GetString(u"A", s));
    EXPECT_EQ(s, u"kept");
}

// GetStringArray appends to the list instead of replacing it. A missing member returns true and
// adds nothing. The mixed array appends "one" and then stops at 2, returning false and keeping the
// partial result. A non-array member returns false and an empty array true, neither adding
// anything.
TEST(JSONFormatterTest, GetStringArrayStopsAtTheFirstElementThatIsNotText) {
    const JSONFormatter f = Parsed(
        u"{\"mixed\":[\"one\",2,\"three\"],\"texts\":[\"a\\u0000b\",\"c\"],\"empty\":[],"
        u"\"notArray\":\"x\"}");
    std::vector<std::u16string> list{u"before"};
    EXPECT_TRUE(f.GetStringArray(u"missing", list));
    EXPECT_EQ(list, (std::vector<std::u16string>{u"before"}));
    EXPECT_FALSE(f.GetStringArray(u"mixed", list));
    EXPECT_EQ(list, (std::vector<std::u16string>{u"before", u"one"}));
    EXPECT_FALSE(f.GetStringArray(u"notArray", list));
    EXPECT_TRUE(f.GetStringArray(u"empty", list));
    list.clear();
    // The list is cleared because the earlier calls left entries in it; here the first element
    // comes back as "a", ending at its NUL, unlike GetString above.
    EXPECT_TRUE(f.GetStringArray(u"texts", list));
    EXPECT_EQ(list, (std::vector<std::u16string>{u"a", u"c"}));
}

// outer is declared before the block so it outlives source; its final Serialize only gives the
// nested array and object when GetObject copied all of them.
TEST(JSONFormatterTest, ObjectGettersCopyDeeply) {
    JSONFormatter outer;
    {
        JSONFormatter source = Parsed(
            u"{\"obj\":{\"k\":[1,{\"x\":\"y\"}]},\"list\":[{\"a\":1},{\"b\":2},3,{\"c\":3}]}");
        ASSERT_TRUE(source.GetObject(u"obj", outer));
        std::vector<JSONFormatter> items;
        // Copies are made in order until 3, the first element that is not an object; the call then
        // returns false but keeps the two copies already made.
        EXPECT_FALSE(source.GetObjectArray(u"list", items));
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].Serialize(), u"{\"a\":1}");
        EXPECT_EQ(items[1].Serialize(), u"{\"b\":2}");
        JSONFormatter untouched;
        // GetObject on a member that is an array returns false and leaves the target with its
        // empty root.
        EXPECT_FALSE(source.GetObject(u"list", untouched));
        EXPECT_EQ(untouched.Serialize(), u"{}");
    }  // the source and its pool are gone: the copy must not point into them
    EXPECT_EQ(outer.Serialize(), u"{\"k\":[1,{\"x\":\"y\"}]}");
}

// Passing f as both source and target works: the inner object becomes the whole root, so "other"
// is gone.
TEST(JSONFormatterTest, GetObjectIntoItselfTakesTheMember) {
    JSONFormatter f = Parsed(u"{\"inner\":{\"a\":[1,2]},\"other\":true}");
    ASSERT_TRUE(f.GetObject(u"inner", f));
    EXPECT_EQ(f.Serialize(), u"{\"a\":[1,2]}");
}

// Replacing "a" moves the last member, "c", into a's slot and appends the new value at the end, so
// the order becomes c, b, a.
TEST(JSONFormatterTest, AddingAnExistingNameMovesTheLastMemberIntoItsPlace) {
    JSONFormatter f;
    f.AddString(u"a", u"1");
    f.AddString(u"b", u"2");
    f.AddString(u"c", u"3");
    f.AddString(u"a", u"4");
    EXPECT_EQ(f.Serialize(), u"{\"c\":\"3\",\"b\":\"2\",\"a\":\"4\"}");
}

TEST(JSONFormatterTest, SerializeIsCompactAndEscapesWhatJsonRequires) {
    JSONFormatter f;
    f.AddBool(u"t", true);
    f.AddInt(u"n", -3);
    EXPECT_EQ(f.Serialize(), u"{\"t\":true,\"n\":-3}");

    JSONFormatter g;
    g.AddString(u"s", u"q\"b\\c\u0001\n\u00e9\u4e2d");
    g.AddDouble(u"d", 0.1);
    g.AddDouble(u"w", 5.0);
    EXPECT_EQ(g.Serialize(), u"{\"s\":\"q\\\"b\\\\c\\u0001\\n\u00e9\u4e2d\",\"d\":0.1,\"w\":5.0}");

    // What Serialize writes parses back to the same text.
    JSONFormatter h;
    ASSERT_TRUE(h.Parse(g.Serialize()));
    EXPECT_EQ(h.Serialize(), g.Serialize());
}

// NaN and infinity are not added at all, and each is reported at error level; the capture only
// records while it is alive.
TEST(JSONFormatterTest, NonFiniteDoubleIsRefusedAndLogged) {
    ETWLogging::testing::LogCapture capture;
    JSONFormatter f;
    f.AddDouble(u"nan", std::nan(""));
    f.AddDouble(u"inf", std::numeric_limits<double>::infinity());
    EXPECT_EQ(f.Serialize(), u"{}");
    EXPECT_TRUE(capture.Contains(ETWLogging::LevelError, u"not a finite number"));
}

// AppendString on a missing name creates a one-element array. AddObjectArray with an empty list
// makes an empty array that AppendObject then extends.
TEST(JSONFormatterTest, ArraysAndObjectsAreAddedAsCopies) {
    JSONFormatter f;
    f.AddStringArray(u"list", {u"x", u"y"});
    f.AppendString(u"list", u"z");
    f.AppendString(u"fresh", u"only");
    JSONFormatter child;
    child.AddInt(u"k", 1);
    f.AddObject(u"obj", child);
    f.AddObjectArray(u"objs", {});
    f.AppendObject(u"objs", child);
    child.AddInt(u"k", 2);  // later changes of the source do not reach the copies
    EXPECT_EQ(f.Serialize(),
              u"{\"list\":[\"x\",\"y\",\"z\"],\"fresh\":[\"only\"],\"obj\":{\"k\":1},"
              u"\"objs\":[{\"k\":1}]}");

    // Adding objs again replaces the earlier array with copies of both items. The second item is
    // moved from child, which by then holds k as 2.
    std::vector<JSONFormatter> items;
    items.emplace_back();
    items.back().AddBool(u"b", false);
    items.push_back(std::move(child));
    f.AddObjectArray(u"objs", items);
    std::vector<JSONFormatter> back;
    ASSERT_TRUE(f.GetObjectArray(u"objs", back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].Serialize(), u"{\"k\":2}");
}

// Appending to a string member neither turns it into an array nor adds a second member of that
// name.
TEST(JSONFormatterTest, AppendToAMemberThatIsNotAnArrayChangesNothing) {
    JSONFormatter f = Parsed(u"{\"s\":\"text\"}");
    f.AppendString(u"s", u"more");
    f.AppendObject(u"s", JSONFormatter());
    EXPECT_EQ(f.Serialize(), u"{\"s\":\"text\"}");
}

// Each self copy is taken from the root as it stands at that call: "self" holds only a, and the
// array element holds a and self but not "all" itself.
TEST(JSONFormatterTest, AddObjectOfItselfCopiesTheRootAsItWas) {
    JSONFormatter f;
    f.AddInt(u"a", 1);
    f.AddObject(u"self", f);
    f.AppendObject(u"all", f);
    EXPECT_EQ(f.Serialize(),
              u"{\"a\":1,\"self\":{\"a\":1},\"all\":[{\"a\":1,\"self\":{\"a\":1}}]}");
}

// A moved-from formatter, whether left by construction or by assignment, holds an empty object and
// stays usable, as the AddInt on a shows.
TEST(JSONFormatterTest, MovedFromFacadeIsAnEmptyObjectAgain) {
    JSONFormatter a = Parsed(u"{\"x\":1}");
    JSONFormatter b(std::move(a));
    EXPECT_EQ(b.Serialize(), u"{\"x\":1}");
    EXPECT_EQ(a.Serialize(), u"{}");  // NOLINT(bugprone-use-after-move): specified state
    a.AddInt(u"y", 2);
    b = std::move(a);
    EXPECT_EQ(b.Serialize(), u"{\"y\":2}");
    EXPECT_EQ(a.Serialize(), u"{}");  // NOLINT(bugprone-use-after-move)
}

// The name and array are built with the formatter's own allocator; since k exists, AddMember
// replaces the integer rather than adding a second k.
TEST(JSONFormatterTest, AddMemberTakesValuesOverAndReplaces) {
    JSONFormatter f;
    f.AddInt(u"k", 1);
    Quillon::json::Value name(u"k", f.GetAllocator());
    Quillon::json::Value value(rapidjson::kArrayType);
    value.PushBack(Quillon::json::Value(true), f.GetAllocator());
    f.AddMember(name, value);
    EXPECT_EQ(f.Serialize(), u"{\"k\":[true]}");
}

}  // namespace

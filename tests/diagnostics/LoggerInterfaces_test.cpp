/*
 * Tests the logger interface's shared code. A recorder subclass stubs every virtual operation and
 * keeps only what Write receives, in call order, so the five fixed-level forms can be checked for
 * the level they pass and the length they cut text to. A table test checks the level-name lookup,
 * including levels with no name.
 */
#include "diagnostics/LoggerInterfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records what the shared fixed-level operations hand to Write.
class WriteRecorder : public ETWLogging::CLoggingIf {
public:
    DWORD Initialize(LPCWSTR, HMODULE, LPCWSTR, ETWLogging::LoggingConfigListenerIf*) override {
        return 0;
    }
    DWORD PrepareLog(DWORD, LPCWSTR, LPCWSTR) override { return 0; }
    std::u16string& GetKeyName(std::u16string& out) override { return out; }
    std::u16string& GetLogName(std::u16string& out) override { return out; }
    DWORD Uninitialize() override { return 0; }
    void SetEnabled(bool) override {}
    bool IsEnabled() override { return true; }
    void Log(DWORD, LPCWSTR, LPCWSTR, int, LPCWSTR, ETWLogging::FormatArgs) override {}
    // Each write is kept as its level and text, in call order.
    DWORD Write(LPCWSTR, LPCWSTR, int, DWORD level, LPCWSTR text) override {
        writes.emplace_back(level, text);
        return 0;
    }
    bool IsLevelEnabled(DWORD) override { return false; }  // the fixed forms must not ask
    void SetMaxEntries(DWORD) override {}
    DWORD GetMaxEntries() override { return 0; }
    void SetMaxSize(DWORD) override {}
    DWORD GetMaxSize() override { return 0; }
    void SetSeverity(DWORD) override {}
    // A severity of 3 is reported, yet the test expects all five forms to write, so they filter on
    // neither severity nor IsLevelEnabled.
    DWORD GetSeverity() override { return 3; }
    LONG AddRef() override { return 1; }
    LONG Release() override { return 0; }

    std::vector<std::pair<DWORD, std::u16string>> writes;
};

TEST(LoggerInterfacesTest, FixedLevelFormsWriteAtTheirLevelAndCutAt4159) {
    WriteRecorder logger;
    // At 5000 units the text is longer than the 4159-unit cut, so the cut shows.
    const std::u16string longText(5000, u'x');
    const auto arg = Ambertide::text::MakeFormatArg(longText);
    logger.LogNormal(u"f", u"fn", 1, u"%s", {&arg, 1});
    logger.LogError(u"f", u"fn", 1, u"short", {});
    logger.LogWarning(u"f", u"fn", 1, u"w", {});
    logger.LogCritical(u"f", u"fn", 1, u"c", {});
    logger.LogInformation(u"f", u"fn", 1, u"i", {});
    ASSERT_EQ(logger.writes.size(), 5u);
    // The mapping expected: Normal 1, Error 4, Warning 2, Critical 5, Information 3.
    EXPECT_EQ(logger.writes[0].first, 1u);
    EXPECT_EQ(logger.writes[0].second.size(), 4159u);
    EXPECT_EQ(logger.writes[1], std::make_pair(DWORD{4}, std::u16string(u"short")));
    EXPECT_EQ(logger.writes[2].first, 2u);
    EXPECT_EQ(logger.writes[3].first, 5u);
    EXPECT_EQ(logger.writes[4].first, 3u);
}

TEST(LoggerInterfacesTest, LevelNames) {
    const struct {
        DWORD level;
        const char16_t* name;
    } cases[] = {{1, u"Normal"},   {2, u"Warning"},     {3, u"Information"}, {4, u"Error"},
                 {5, u"Critical"}, {6, u"Information"}, {0, nullptr},        {7, nullptr}};
    for (const auto& c : cases) {
        const char16_t* got = ETWLogging::LevelName(c.level);
        if (c.name == nullptr) {
            EXPECT_EQ(got, nullptr) << c.level;
        } else {
            // Asserted first because building a u16string from a null pointer is undefined.
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::u16string(got), c.name);
        }
    }
}

}  // namespace

/*
 * Tests how foundation code reaches diagnostics: a DiagnosticsSink is a table of three functions,
 * an enabled check, a line logger and an exception reporter, installed with SetDiagnosticsSink,
 * which returns the sink it replaces. With a sink set, ZEL_FOUNDATION_LOG asks the sink first and
 * formats only for levels it accepts; with none set, lines and exception reports fall back to the
 * handler registered with CLogger. The fixture saves and clears the installed sink, registers its
 * own handler, and puts both back afterwards.
 */
#include "foundation/logging/DiagnosticsSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/logging/CLogger.h"

namespace {

using Ambertide::DiagnosticsSink;

struct Line {
    DWORD level;
    std::u16string file;
    std::u16string function;
    int line;
    std::u16string text;
    std::u16string errorId;  // exception reports only
};

// A sink that records what reaches it and lets lines through from `lowest` up.
struct Recorded {
    // Static because the sink holds plain function pointers and cannot carry an object.
    static inline std::vector<Line> lines;
    static inline DWORD lowest = 0;

    static bool Enabled(DWORD level) { return level >= lowest; }
    static DWORD Log(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                     std::span<const Ambertide::text::FormatArg> args) {
        lines.push_back(
            {level, file, function, line, Ambertide::text::FormatArgs(format, args), {}});
        return ERROR_SUCCESS;
    }
    static void Report(LPCWSTR file, LPCWSTR function, int line, LPCWSTR errorId, LPCWSTR,
                       const std::u16string& message) {
        // Reports carry no level, so 0 is stored and the error ID is kept apart from the text.
        lines.push_back({0, file, function, line, message, errorId});
    }
};

constexpr DiagnosticsSink kRecording = {
    .logEnabled = &Recorded::Enabled, .log = &Recorded::Log, .reportException = &Recorded::Report};

class LineRecordingHandler : public Ambertide::ILoggingHandler {
public:
    void HandleMessage(DWORD level, LPCWSTR file, LPCWSTR function, DWORD line,
                       LPCWSTR message) override {
        seen.push_back({level, file, function, static_cast<int>(line), message, {}});
    }
    std::vector<Line> seen;
};

// Each case runs with a sink of its choice (the one diagnostics installed in this binary is put
// back afterwards) and a recording handler in the foundation's own report slot.
class DiagnosticsSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing returns the sink installed at start, which TearDown restores.
        installed_ = Ambertide::SetDiagnosticsSink(nullptr);
        Recorded::lines.clear();
        Recorded::lowest = 0;
        if (auto* current = Ambertide::CLogger::Registered()) {
            Ambertide::CLogger::UnregisterHandler(current);
        }
        ASSERT_EQ(ERROR_SUCCESS, Ambertide::CLogger::RegisterHandler(&handler_));
    }
    void TearDown() override {
        Ambertide::CLogger::UnregisterHandler(&handler_);
        Ambertide::SetDiagnosticsSink(installed_);
    }
    LineRecordingHandler handler_;
    const DiagnosticsSink* installed_ = nullptr;
};

TEST_F(DiagnosticsSinkTest, LinesAndReportsGoToTheInstalledSinkAsWritten) {
    Ambertide::SetDiagnosticsSink(&kRecording);
    // The next line is the macro call, whose line number the sink must receive.
    const int line = __LINE__ + 1;
    ZEL_FOUNDATION_LOG(Ambertide::SystemLogError, u"F::One", u"key %s, error %ld", u"K", 2);
    Ambertide::ReportException(u"Comp", u"F::Two", 7, u"12000008", u"Error", u"bad text");
    ASSERT_EQ(2u, Recorded::lines.size());
    // The sink gets the level unchanged, and only the file's base name.
    EXPECT_EQ(4u, Recorded::lines[0].level);
    EXPECT_EQ(u"DiagnosticsSink_test.cpp", Recorded::lines[0].file);
    EXPECT_EQ(u"F::One", Recorded::lines[0].function);
    EXPECT_EQ(line, Recorded::lines[0].line);
    EXPECT_EQ(u"key K, error 2", Recorded::lines[0].text);
    EXPECT_EQ(u"Comp", Recorded::lines[1].file);
    EXPECT_EQ(7, Recorded::lines[1].line);
    EXPECT_EQ(u"12000008", Recorded::lines[1].errorId);
    EXPECT_EQ(u"bad text", Recorded::lines[1].text);
    // With a sink set, the CLogger handler hears nothing.
    EXPECT_TRUE(handler_.seen.empty());
}

TEST_F(DiagnosticsSinkTest, ALevelTheSinkRefusesIsNotFormattedOrWritten) {
    Ambertide::SetDiagnosticsSink(&kRecording);
    Recorded::lowest = Ambertide::SystemLogError;
    int formatted = 0;
    const auto count = [&formatted] { return ++formatted; };
    // count() is never called here, so the arguments are not even evaluated for a refused level.
    ZEL_FOUNDATION_LOG(Ambertide::SystemLogNormal, u"F", u"%d", count());
    EXPECT_EQ(0, formatted);
    ZEL_FOUNDATION_LOG(Ambertide::SystemLogError, u"F", u"%d", count());
    ASSERT_EQ(1u, Recorded::lines.size());
    EXPECT_EQ(u"1", Recorded::lines[0].text);
}

// Without diagnostics the foundation still reports: to its own handler, errors as errors.
TEST_F(DiagnosticsSinkTest, WithoutASinkTheFoundationsOwnHandlerGetsEverything) {
    // Level 5 is also handled as an error.
    const struct {
        DWORD level;
        DWORD handled;
    } cases[] = {
        {Ambertide::SystemLogNormal, Ambertide::LOG_LEVEL_INFO},
        {Ambertide::SystemLogError, Ambertide::LOG_LEVEL_ERROR},
        {5, Ambertide::LOG_LEVEL_ERROR},
    };
    for (const auto& c : cases) {
        handler_.seen.clear();
        ZEL_FOUNDATION_LOG(c.level, u"F::Log", u"value %lu", c.level);
        ASSERT_EQ(1u, handler_.seen.size()) << c.level;
        EXPECT_EQ(c.handled, handler_.seen[0].level) << c.level;
        EXPECT_EQ(u"DiagnosticsSink_test.cpp", handler_.seen[0].file);
        // Builds a single digit from the level, which assumes every level here is a single digit.
        EXPECT_EQ(u"value " + std::u16string(1, u'0' + c.level), handler_.seen[0].text);
    }
    handler_.seen.clear();
    Ambertide::ReportException(u"Comp", u"F::Two", 7, u"12000008", u"Error", u"bad %s text");
    ASSERT_EQ(1u, handler_.seen.size());
    EXPECT_EQ(Ambertide::LOG_LEVEL_ERROR, handler_.seen[0].level);
    EXPECT_EQ(u"Comp", handler_.seen[0].file);
    EXPECT_EQ(7, handler_.seen[0].line);
    // The exception text reaches the handler as given, with %s not treated as a format.
    EXPECT_EQ(u"bad %s text", handler_.seen[0].text);
}

// This binary links diagnostics without calling into the file that installs its sink.
TEST_F(DiagnosticsSinkTest, LinkingDiagnosticsInstallsItsSink) {
    // installed_ is the sink found at SetUp.
    EXPECT_NE(nullptr, installed_);
}

}  // namespace

// The shared conventions as a tool sees them: what --help, --version and a stray option do
// before the tool's own parsing, and the messages of the machine-root check and of error codes.
#include "zeltool/Conventions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messaging/facilitator/Facilitator.h"
#include "messaging/webservice/ZelWebService.h"
#include "support/MachineRootFixture.h"
#include "zeltool/CodeText.h"
#include "zeltool/MachineRootCheck.h"

namespace {

using zeltool::OptionSpec;
using zeltool::Syntax;
using zeltool::ToolSpec;

// `--count` takes a value and `--quiet` takes none; the other `OptionSpec` fields keep their
// defaults.
constexpr OptionSpec kOptions[] = {{.name = "--count", .takesValue = true}, {.name = "--quiet"}};
// Help prints exactly this text to standard output, and every usage error must include it on
// standard error.
constexpr char kUsage[] = "usage: demo-tool <verb> [--count N] [--quiet]\n";

// An empty `exit` means `HandleConventions` let the tool go on to its own parsing; otherwise it
// holds the exit code.
struct Outcome {
    std::optional<int> exit;
    std::string out;
    std::string err;
};

Outcome RunConventions(Syntax syntax, std::vector<std::string> args) {
    const ToolSpec tool{
        .name = "demo-tool", .usage = kUsage, .options = kOptions, .syntax = syntax};
    // The tool name is put first as argv[0]. The argv pointers point into the strings of `args`,
    // which outlive the call. A trailing nullptr is added as in `main`, while argc counts only the
    // real arguments.
    args.insert(args.begin(), "demo-tool");
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Both streams are captured before the call and read back after it, so each case sees only its
    // own output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome outcome;
    outcome.exit = zeltool::HandleConventions(tool, static_cast<int>(args.size()), argv.data());
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

// Linux syntax finds help anywhere, even after a bad option, but not after "--". A value taken by
// `--count` is consumed even when it looks like an option. "-5" and "-" are not options. Under
// Windows syntax only "/?" is handled. Under Program syntax only a command line of exactly
// "--help" is handled.
TEST(ConventionsTest, HelpVersionAndStrayOptionsComeBeforeTheToolsOwnParsing) {
    const struct {
        const char* label;
        Syntax syntax;
        std::vector<std::string> args;
        std::optional<int> exit;
        std::string out;  // expected part of standard output ("" for none at all)
        std::string err;  // expected part of standard error ("" for none at all)
    } cases[] = {
        {"help anywhere, even after a bad option",
         Syntax::Linux,
         {"run", "--bogus", "--help"},
         0,
         kUsage,
         ""},
        {"help is not a value", Syntax::Linux, {"run", "--count", "3", "--help"}, 0, kUsage, ""},
        {"an unknown option is named",
         Syntax::Linux,
         {"run", "--recrod", "f"},
         2,
         "",
         "demo-tool: unknown option --recrod\n"},
        {"a short unknown option too",
         Syntax::Linux,
         {"run", "-x"},
         2,
         "",
         "demo-tool: unknown option -x\n"},
        {"an option's value may look like an option",
         Syntax::Linux,
         {"run", "--count", "--quiet"},
         std::nullopt,
         "",
         ""},
        {"a value is required",
         Syntax::Linux,
         {"run", "--count"},
         2,
         "",
         "the option --count needs a value"},
        {"after -- nothing is an option",
         Syntax::Linux,
         {"run", "--", "--help", "--bogus"},
         std::nullopt,
         "",
         ""},
        {"numbers and - are not options", Syntax::Linux, {"run", "-5", "-"}, std::nullopt, "", ""},
        {"known options go on",
         Syntax::Linux,
         {"run", "--quiet", "--count", "2"},
         std::nullopt,
         "",
         ""},
        {"windows help", Syntax::Windows, {"query", "/?"}, 0, kUsage, ""},
        {"windows switches are the tool's own",
         Syntax::Windows,
         {"query", "/bogus"},
         std::nullopt,
         "",
         ""},
        {"a program's help is the whole command line", Syntax::Program, {"--help"}, 0, kUsage, ""},
        {"a program's command line is its own",
         Syntax::Program,
         {"/a:1", "--help"},
         std::nullopt,
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome outcome = RunConventions(c.syntax, c.args);
        EXPECT_EQ(outcome.exit, c.exit);
        // Standard output is compared in full, while standard error is matched by substring and
        // must also carry the usage text.
        if (c.out.empty()) {
            EXPECT_EQ(outcome.out, "");
        } else {
            EXPECT_EQ(outcome.out, c.out);
        }
        if (c.err.empty()) {
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
            EXPECT_NE(outcome.err.find(kUsage), std::string::npos) << outcome.err;
        }
    }
}

TEST(ConventionsTest, VersionOfAProgramWithoutARecordFailsAndSaysSo) {
    // This test program carries no record; the tools do (the integration test runs them).
    const Outcome outcome = RunConventions(Syntax::Linux, {"--version"});
    // With no version record the tool exits 1 and prints nothing on standard output; the error
    // names code 1813 with its system text.
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("demo-tool: this program carries no version record: error 1813 "
                               "(The specified resource type cannot be found in the image "
                               "file.)"),
              std::string::npos)
        << outcome.err;
}

// With the default limit a short text is returned as is. With limit 4, 100000 'a's become "aaaa"
// plus an ellipsis and the length.
TEST(ConventionsTest, LongTextsAreShortenedAtACharacterBoundary) {
    EXPECT_EQ(zeltool::Shortened("short"), "short");
    EXPECT_EQ(zeltool::Shortened(std::string(100000, 'a'), 4), "aaaa… (100000 characters)");
    // "é" is two bytes: a cut inside it keeps the whole character out.
    EXPECT_EQ(zeltool::Shortened("abé" + std::string(10, 'x'), 3), "ab… (14 characters)");
}

// A numeric argument is decimal digits only: a typo, a sign, a blank or a number out of range is
// no number (the tool then names it as a usage error).
TEST(ConventionsTest, AWholeNumberIsDigitsOnlyWithinItsRange) {
    // Leading zeros are accepted ("007" is 7). A minus sign is accepted only where the range goes
    // below zero, and "+" never is. Letters, blanks, hex, exponents, values above max and digit
    // runs that overflow 64 bits are all refused.
    const struct {
        const char* text;
        long long min;
        long long max;
        std::optional<long long> value;
    } cases[] = {
        {"0", 0, 10, 0},
        {"10", 0, 10, 10},
        {"007", 0, 10, 7},
        {"1O", 0, 10, std::nullopt},
        {"4x", 1, 1073741823, std::nullopt},
        {"11", 0, 10, std::nullopt},
        {"", 0, 10, std::nullopt},
        {" 1", 0, 10, std::nullopt},
        {"1 ", 0, 10, std::nullopt},
        {"+1", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {"-1", -5, 10, -1},
        {"-", -5, 10, std::nullopt},
        {"0x10", 0, 100, std::nullopt},
        {"1e2", 0, 1000, std::nullopt},
        {"2147483647", 0, 2147483647, 2147483647},
        {"2147483648", 0, 2147483647, std::nullopt},
        {"99999999999999999999999", 0, 2147483647, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(zeltool::WholeNumber(c.text, c.min, c.max), c.value);
    }
}

TEST(MachineRootCheckTest, OneMessageNamesWhatIsWrong) {
    zeltest::MachineRoot machine;
    // This path lies under the existing machine folder, so it is absolute but does not exist,
    // which leaves only the last check to fail.
    const std::string missing = machine.path() + "/missing";
    const std::string tail =
        "; it must name the folder of an emulated machine (an existing absolute folder)";
    const struct {
        const char* value;  // nullptr: unset
        std::string problem;
    } cases[] = {
        {machine.path().c_str(), ""},
        {nullptr, "ZEL_MACHINE_ROOT is not set" + tail},
        {"", "ZEL_MACHINE_ROOT is not set" + tail},
        {"relative/root", "ZEL_MACHINE_ROOT (relative/root) is not an absolute path" + tail},
        {missing.c_str(), "ZEL_MACHINE_ROOT (" + missing + ") is not an existing folder" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        zeltest::ScopedEnvironment variable("ZEL_MACHINE_ROOT", c.value);
        // An unset variable and an empty one give the same problem text. `CheckMachineRoot`
        // returns true exactly when there is no problem, and otherwise writes "demo-tool: " plus
        // the problem to standard error.
        EXPECT_EQ(zeltool::MachineRootProblem(), c.problem);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zeltool::CheckMachineRoot("demo-tool"), c.problem.empty());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.problem.empty() ? "" : "demo-tool: " + c.problem + "\n");
    }
}

// A known code is written as the number followed by its meaning in parentheses, and an unknown
// code as the bare number. Win32 codes and messaging results are decimal, HRESULTs and bus
// statuses hex with "0x".
TEST(CodeTextTest, EveryKindOfCodeGetsItsText) {
    using zeltool::CodeKind;
    const struct {
        CodeKind kind;
        uint32_t code;
        std::string text;
    } cases[] = {
        {CodeKind::Win32, 87, "87 (The parameter is incorrect.)"},
        {CodeKind::Win32, 2, "2 (The system cannot find the file specified.)"},
        {CodeKind::Win32, 99999, "99999"},
        {CodeKind::HResult, 0x80070057u, "0x80070057 (The parameter is incorrect.)"},
        {CodeKind::HResult, 0x80004005u, "0x80004005 (Unspecified error.)"},
        {CodeKind::HResult, 0x800B0100u, "0x800B0100 (No signature was present in the subject.)"},
        {CodeKind::HResult, 0x8FFF0001u, "0x8FFF0001"},
        {CodeKind::BusStatus, 0x8000000Du, "0x8000000D (timed out: no reply came in time)"},
        {CodeKind::BusStatus, 0x80000002u, "0x80000002 (unsuccessful)"},
        {CodeKind::MessagingResult, 2001, "2001 (success)"},
        {CodeKind::MessagingResult, 0, "0 (asked: a message may or may not have come)"},
        {CodeKind::MessagingResult, 7777, "7777"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zeltool::CodeText(c.kind, c.code), c.text);
    }
}

// `CodeMeaning` returns the meaning alone. It is looked up with the messaging service's own
// constants, so the table must agree with the values they hold.
TEST(CodeTextTest, TheMessagingResultsAreTheServicesOwn) {
    using zeltool::CodeKind;
    EXPECT_EQ(zeltool::CodeMeaning(CodeKind::MessagingResult, Messaging::kStatusSuccess),
              "success");
    EXPECT_EQ(zeltool::CodeMeaning(CodeKind::MessagingResult, Messaging::kStatusFetchFailed),
              "the message could not be fetched");
    EXPECT_EQ(zeltool::CodeMeaning(CodeKind::MessagingResult,
                                   Messaging::kStatusFacilitatorNoApplicationId),
              "no application id");
    EXPECT_EQ(zeltool::CodeMeaning(CodeKind::MessagingResult, Messaging::ZelWebService::kAsked),
              "asked: a message may or may not have come");
    EXPECT_EQ(
        zeltool::CodeMeaning(CodeKind::MessagingResult, Messaging::ZelWebService::kRetrievalFailed),
        "the retrieval did not succeed");
}

}  // namespace

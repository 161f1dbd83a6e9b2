// zellog.so as outside programs use it: a C program loads it, and the results land in the file
// log and the service platform's outbox of a machine of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace {

// A file that cannot be opened reads as empty text, so a missing outbox gives zero counts.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each search restarts one character after the last hit, so overlapping hits count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class ZellogLibraryTest : public zeltest::MachineTest {};

TEST_F(ZellogLibraryTest, ExportsExactlyTheFourFunctions) {
    std::string symbols;
    // nm lists the dynamic symbols the library defines; the last word of each line is the name,
    // and sorting makes the comparison ignore nm's order.
    ASSERT_EQ(0, zeltest::RunProgram("nm", {"-D", "--defined-only", ZEL_PATH_zellog}, &symbols));
    std::istringstream lines(symbols);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line.substr(line.rfind(' ') + 1));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"Init", "IsEnabled", "Trace", "Write"}), names);
}

TEST_F(ZellogLibraryTest, ACProgramLogsToTheFileAndReportsToTheOutbox) {
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_marl, {"register", ZEL_PATH_Marl}));
    std::string output;
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_zellog_client, {ZEL_PATH_zellog}, &output));
    // There is one line per client call: both Init calls print 1, level 1 reports disabled and
    // level 4 enabled, and both Write calls return 0.
    EXPECT_EQ("init 1\nenabled 1 0\nenabled 4 1\nwrite 0\ninit 1\nwrite 0\ndone\n", output);

    // The log is named by Init's first identity: the log name and this library's module.
    std::vector<std::string> logs;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
        if (entry.path().extension() == ".log") {
            logs.push_back(entry.path().string());
        }
    }
    // Exactly one log: neither the buffer rewritten to start with Q nor the second Init's
    // "Elsewhere" produces another file.
    ASSERT_EQ(1u, logs.size());
    EXPECT_NE(std::string::npos, logs[0].find("/ZelLogClient/zellog/zellog_c000.log")) << logs[0];
    std::string text;
    // The log is UTF-16LE; iconv converts it to UTF-8 so Count can search it.
    ASSERT_EQ(0, zeltest::RunProgram("iconv", {"-f", "UTF-16LE", "-t", "UTF-8", logs[0]}, &text));
    // The message text is written as given; the %s in it is not expanded.
    EXPECT_EQ(1u, Count(text, "\t100%s")) << text;
    EXPECT_EQ(1u, Count(text, "\tsecond")) << text;

    const std::string outbox = ReadFile(root() + "/marl/outbox.jsonl");
    // There is one Exception event per Trace call, two in all.
    EXPECT_EQ(2u, Count(outbox, "\"EventType\":\"Exception\"")) << outbox;
    // The first Trace call's fields and the empty ones from the all-null call each appear exactly
    // once.
    for (const char* field :
         {"\"ErrorId\":\"12000008\"", "\"Severity\":\"Error\"", "\"Component\":\"Comp\"",
          "\"MethodName\":\"Meth\"", "\"AdditionalInfo\":\"x Line: 42 Error: -5\"",
          "\"ErrorId\":\"\"", "\"Component\":\"\"", "\"AdditionalInfo\":\" Line: 0 Error: 0\""}) {
        EXPECT_EQ(1u, Count(outbox, field)) << field << "\n" << outbox;
    }
    EXPECT_EQ(2u, Count(outbox, "\"AppDomainName\":\"ZEL\"")) << outbox;
}

// Without the service platform registered the worker finds no service: Trace still returns.
TEST_F(ZellogLibraryTest, TraceReturnsWithoutAnEventWhenNoServiceIsThere) {
    std::string output;
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_zellog_client, {ZEL_PATH_zellog}, &output));
    EXPECT_NE(std::string::npos, output.find("done\n"));
    // Without a registered platform, the outbox file is not created at all.
    EXPECT_FALSE(std::filesystem::exists(root() + "/marl/outbox.jsonl"));
}

}  // namespace

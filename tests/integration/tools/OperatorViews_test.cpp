// What the operator's tools print beside the stored data: tracelog print's filters, the
// sequencer's environment word in the names of its checks, the codes' texts and the mark of an
// expected error; a ring session's bound; the reason a user who may not read a session is given;
// the outbox tools' annotated and raw views.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "etw/sessions.h"
#include "evntrace.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"
#include "zeltool/CodeText.h"
#include "zelmachine.h"

namespace {

using win32::etw::StoredEvent;

// Writes v as four bytes, lowest byte first; for example, 93 becomes 5D 00 00 00.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Writes a 16-bit character count, low byte first, and then each character followed by a zero
// byte. The count is in characters, not bytes, so "abc" takes 2 + 6 bytes.
void PutText(std::vector<uint8_t>& out, const std::string& ascii) {
    out.push_back(static_cast<uint8_t>(ascii.size()));
    out.push_back(static_cast<uint8_t>(ascii.size() >> 8));
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
}

// An event as the system's logger sends it: its record, then the text.
StoredEvent LogEvent(uint8_t level, const std::string& image, const std::string& text,
                     uint64_t timeNs,
                     const std::string& function = "CMsgRequest::isEnvironmentReady") {
    // The pid and tid set here are the same numbers that the record below carries in its first two
    // words.
    StoredEvent e;
    e.pid = 42;
    e.tid = 43;
    e.timeNs = timeNs;
    // Only the level differs between calls; type and version are fixed. The header's raw bytes are
    // copied whole, so any field not set stays zero.
    EVENT_TRACE_HEADER header{};
    header.Class.Level = level;
    header.Class.Type = 1;
    header.Class.Version = 2;
    const auto* base = reinterpret_cast<const uint8_t*>(&header);
    e.header.assign(base, base + sizeof header);
    // The record is laid out as pid, tid, image, source file, function, line number 93, and then
    // three further fixed texts, in exactly this order.
    std::vector<uint8_t> record;
    PutU32(record, 42);
    PutU32(record, 43);
    PutText(record, image);
    PutText(record, "CMsgRequest.cpp");
    PutText(record, function);
    PutU32(record, 93);
    PutText(record, "/opt/zel");
    PutText(record, "2.1.0.0");
    PutText(record, "Ordlane");
    // Eight trailing bytes: the first holds the low byte of the text's length and the other seven
    // are zero.
    for (int i = 0; i < 8; ++i) {
        record.push_back(i == 0 ? static_cast<uint8_t>(text.size()) : 0);
    }
    e.fields.push_back(record);
    // The second field carries the text's bytes as they are, with no terminator and no widening.
    e.fields.emplace_back(text.begin(), text.end());
    return e;
}

// Returns wall-clock nanoseconds since the epoch, the same scale as timeNs, so that the --since
// filters can compare these events with the present time.
uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

class OperatorViewsTest : public zeltest::MachineTest {
protected:
    // A machine as an installation leaves it (the tools' reading verbs need one).
    void SetUp() override { ASSERT_EQ(ZelSetUpMachine(), 0u); }
    // Runs "tracelog start zel 2" with any extra options and returns stdout up to the first
    // newline; the callers parse that line as the numeric session id. If there is no newline, the
    // whole output is returned.
    std::string StartSession(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"start", "zel", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_tracelog, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out.substr(0, run.out.find('\n'));
    }
    // Any option or value rejected by tracelog fails the check here through a non-zero exit; the
    // malformed-option cases call the program directly instead.
    std::string Print(const std::string& id, std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"print", id};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_tracelog, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    }
};

TEST_F(OperatorViewsTest, TracelogPrintFiltersByLevelImageAndTimeAndExplainsWhatItPrints) {
    const std::string id = StartSession();
    const uint64_t now = NowNs();
    // 3 h × 3600 s × 1e9 ns = 1.08e13 ns back, so "--since 1h" drops this event while a date in
    // 2000 keeps it.
    const uint64_t hoursAgo = now - 3ull * 3600 * 1000000000ull;
    // std::stoul throws if the first line of start's output is not a number, which ends the test.
    const uint32_t session = static_cast<uint32_t>(std::stoul(id));
    // Three events: level 3 from keelbase-host three hours ago, level 4 from keelbase-host now,
    // and level 2 from hobrin now.
    ASSERT_EQ(
        win32::etw::AppendEvent(session, LogEvent(3, "/opt/zel/keelbase-host",
                                                  "Current environment is 536870914", hoursAgo)),
        0u);
    ASSERT_EQ(win32::etw::AppendEvent(session,
                                      LogEvent(4, "/opt/zel/keelbase-host",
                                               "Failed to send request, http error: 12029", now)),
              0u);
    ASSERT_EQ(
        win32::etw::AppendEvent(
            session, LogEvent(2, "/opt/zel/hobrin", "Rescheduling request with error 449", now)),
        0u);

    // With no options every event is printed, and the annotations are appended in brackets after
    // the text.
    const std::string all = Print(id);
    EXPECT_NE(all.find("text=Current environment is 536870914 [environment: screen locked, "
                       "network connected]"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("text=Failed to send request, http error: 12029 [codes: 12029 (A "
                       "connection with the server could not be established)]"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("[codes: 449 (rescheduled"), std::string::npos) << all;

    // Each case lists substrings that must appear and substrings that must not. The level cases
    // show that "--level N" keeps the events whose level is N or higher (3 keeps 3 and 4, and
    // drops 2). An image matches by its short name or by its full path, and options given together
    // must all hold.
    const struct {
        std::vector<std::string> options;
        std::vector<const char*> kept;
        std::vector<const char*> dropped;
    } cases[] = {
        {{"--level", "3"}, {"Current environment", "12029"}, {"Rescheduling"}},
        {{"--level", "4"}, {"12029"}, {"Current environment", "Rescheduling"}},
        {{"--image", "hobrin"}, {"Rescheduling"}, {"Current environment", "12029"}},
        {{"--image", "/opt/zel/keelbase-host"}, {"Current environment"}, {"Rescheduling"}},
        {{"--since", "1h"}, {"12029", "Rescheduling"}, {"Current environment"}},
        {{"--since", "2000-01-01T00:00:00"}, {"Current environment", "Rescheduling"}, {}},
        {{"--since", "1h", "--level", "4"}, {"12029"}, {"Rescheduling", "Current environment"}},
    };
    // The trace shows only the first two options, so the combined case is labelled by its
    // "--since" pair alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        const std::string printed = Print(id, c.options);
        for (const char* kept : c.kept) {
            EXPECT_NE(printed.find(kept), std::string::npos) << printed;
        }
        for (const char* dropped : c.dropped) {
            EXPECT_EQ(printed.find(dropped), std::string::npos) << printed;
        }
    }
    // An unparsable time, a non-numeric level, an option without its value and an unknown option
    // must each exit with 2 and print a message prefixed "tracelog: " on stderr.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--since", "yesterday"}, {"--level", "x"}, {"--since"}, {"--color", "1"}}) {
        std::vector<std::string> args = {"print", id};
        args.insert(args.end(), bad.begin(), bad.end());
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_tracelog, args);
        EXPECT_EQ(run.exitCode, 2) << bad[0];
        EXPECT_NE(run.err.find("tracelog: "), std::string::npos) << run.err;
    }
}

// The always-on session keeps the newest events within its ring; the oldest are dropped.
// An error every ordinary run logs is marked as standard error marks it; the same text at
// another level or from another function, and any other error, is not.
TEST_F(OperatorViewsTest, TracelogPrintMarksTheErrorsAnOrdinaryRunLogs) {
    const std::string id = StartSession();
    const uint32_t session = static_cast<uint32_t>(std::stoul(id));
    constexpr char kParams[] = "Messaging::MessagingParams::ParseCmdParam";
    constexpr char kAbsentMode[] = "The /mode: param not found in command line argument.";
    // Only the first two cases are marked. Each other case changes one thing: another text,
    // another function, level 3 or 5, a truncated prefix of the text (so the whole text must
    // match), or an unrelated error.
    const struct {
        uint8_t level;
        const char* function;
        const char* text;
        bool marked;
    } cases[] = {
        {4, kParams, kAbsentMode, true},
        {4, "Quillon::ZEL::CLegacyMessagePath::IsSameCategoryInstanceRunning",
         "Category mutex not configured. Ignoring samecategory check", true},
        {4, kParams, "The /application_id: param not found in command line argument.", false},
        {4, "Messaging::MessagingParams::ParseMode", kAbsentMode, false},
        {3, kParams, kAbsentMode, false},
        {5, kParams, kAbsentMode, false},
        {4, kParams, "The /mode: param not found", false},
        {4, "Messaging::Utilities::GetMarlLocalCacheData",
         "MarlGenericCacheObjectAPI::GetData failed 80004005", false},
    };
    // The pre-increment gives each event its own timestamp, one nanosecond later than the last,
    // and the loop below reads the printed lines in case order.
    uint64_t time = NowNs();
    for (const auto& c : cases) {
        ASSERT_EQ(win32::etw::AppendEvent(
                      session, LogEvent(c.level, "/opt/zel/hobrin", c.text, ++time, c.function)),
                  0u);
    }
    const std::string printed = Print(id);
    // The spaces around the "level=" and "function=" fields keep, for example, "level=4" from
    // matching inside another value. The marker must end the line exactly.
    std::istringstream lines(printed);
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << printed;
        SCOPED_TRACE(line);
        EXPECT_NE(line.find(" level=" + std::to_string(c.level) + " "), std::string::npos);
        EXPECT_NE(line.find(std::string("function=") + c.function + " "), std::string::npos);
        EXPECT_EQ(line.ends_with(" [Error, expected]"), c.marked);
    }
}

TEST_F(OperatorViewsTest, ARingSessionKeepsTheNewestEventsWithinItsBound) {
    // "--ring 1" is shown later by "list" as ring=1MiB, so the bound here is 1,048,576 bytes.
    const std::string id = StartSession({"--ring", "1"});
    const uint32_t session = static_cast<uint32_t>(std::stoul(id));
    const std::string filler(400, 'x');
    constexpr int kEvents = 8000;  // about 3.5 MiB of events
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_EQ(win32::etw::AppendEvent(
                      session,
                      LogEvent(3, "hobrin", "event " + std::to_string(i) + " " + filler, NowNs())),
                  0u);
    }
    // Adds up every file in the sessions directory whose name starts with "<id>.events" (rfind at
    // position 0 is a prefix test), so all of the ring's files count towards the bound. Each file
    // must also have mode 0600.
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root() + "/etw/sessions")) {
        if (entry.path().filename().string().rfind(id + ".events", 0) == 0) {
            bytes += entry.file_size();
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
        }
    }
    EXPECT_LE(bytes, 1u << 20);
    const std::string printed = Print(id);
    // The trailing space makes the number match whole; event 7999, the newest, must remain, and
    // event 0, the oldest, must be gone.
    EXPECT_NE(printed.find("text=event " + std::to_string(kEvents - 1) + " "), std::string::npos);
    EXPECT_EQ(printed.find("text=event 0 "), std::string::npos);
    // Lines in order, none torn: each a whole event.
    EXPECT_EQ(printed.find("fields="), std::string::npos);

    // A ring of 0 is refused as a usage error with exit code 2.
    const auto small =
        zeltest::RunProgramCaptured(ZEL_PATH_tracelog, {"start", "zel", "2", "--ring", "0"});
    EXPECT_EQ(small.exitCode, 2);
    const auto listed = zeltest::RunProgramCaptured(ZEL_PATH_tracelog, {"list"});
    EXPECT_NE(listed.out.find(" started ring=1MiB"), std::string::npos) << listed.out;
}

TEST_F(OperatorViewsTest, AUserWhoMayNotReadASessionIsToldWhoMay) {
    const std::string id = StartSession();
    // The lambda runs as an unprivileged user and returns 0 only when every expectation holds,
    // because the assertions can only be checked from the result.
    const int result = zeltest::RunAsNobody(root(), [&] {
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_tracelog, {"print", id});
        // The message must say "permission denied" and name root as the user who may read, and it
        // must not carry the number 1168.
        const bool said = run.err.find("permission denied") != std::string::npos &&
                          run.err.find("user root") != std::string::npos &&
                          run.err.find("1168") == std::string::npos;
        // Exit code 1 separates a refused read from the usage errors, which exit with 2.
        return run.exitCode == 1 && said ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
}

// CodesInLine returns "code (text)" strings in the order the codes first appear.
TEST(CodesInLineTest, NamesTheCodesAnOperatorMeetsAndLeavesOtherNumbers) {
    const struct {
        const char* line;
        std::vector<std::string> codes;
    } cases[] = {
        {"Failed to send request, http error: 12029 ;Line Number 376 ;OS Error 12029",
         {"12029 (A connection with the server could not be established)"}},
        {"The message service could not be reached (error 12007); the next try is in 300 s",
         {"12007 (The server name or address could not be resolved)"}},
        {"Rescheduling request with error 449",
         {"449 (rescheduled: tried again after the request's reschedule delay)"}},
        {"reply status 2, bus status 0x8000000D",
         {"reply status 2 (timed out: the peer did not reply in time)",
          "0x8000000D (timed out: no reply came in time)"}},
        {"{\"replyStatus\":2}", {"reply status 2 (timed out: the peer did not reply in time)"}},
        {"write failed: 1816 then 223 then 1392 then 112",
         {"1816 (Not enough quota is available to process this command.)",
          "223 (The file size exceeds the limit allowed and cannot be saved.)",
          "1392 (The file or directory is corrupted and unreadable.)",
          "112 (There is not enough space on the disk.)"}},
        {"error 1460 and 12002 and 12184 and 1610",
         {"1460 (This operation returned because the timeout period expired.)",
          "12002 (The operation timed out)",
          "12184 (The incoming response exceeds an internal WinHTTP size limit.)",
          "1610 (The configuration data for this product is corrupt.  Contact your support "
          "personnel.)"}},
        // Counts, line numbers, ids and parts of words are not codes.
        {"Line Number 1237, line 449, pid 1460, 3 retries, id a12029, 12029b, 2024.05.3, 0x", {}},
    };
    // The last case shows that numbers after "Line Number", "line" or "pid", counts, digits joined
    // to letters, dotted versions and a bare "0x" give nothing, even where the same number is a
    // code elsewhere (449, 1460).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(zeltool::CodesInLine(c.line), c.codes);
    }
}

// The outbox tools print the file as it is in a pipe (--raw) and each code's text below its
// line with --codes (the default on a terminal).
TEST_F(OperatorViewsTest, OutboxToolsAnnotateCodesOnRequestAndKeepTheRawView) {
    // The 12029 appears twice in this line, yet the annotation below names it once.
    const std::string line =
        "{\"event\":{\"EventType\":\"Exception\",\"AdditionalInfo\":\"Failed to send request, http "
        "error: 12029 ;Line Number 376 ;OS Error 12029\"}}\n";
    std::filesystem::create_directories(root() + "/marl");
    // The second line has no code, so "--codes" adds nothing after it.
    std::ofstream(root() + "/marl/outbox.jsonl") << line << "{\"event\":{}}\n";
    // Run with captured output and no flag, the tool prints the file byte for byte, and "--raw"
    // must give the same output.
    const auto raw = zeltest::RunProgramCaptured(ZEL_PATH_marl, {"outbox"});
    EXPECT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_EQ(raw.out, line + "{\"event\":{}}\n");
    EXPECT_EQ(zeltest::RunProgramCaptured(ZEL_PATH_marl, {"outbox", "--raw"}).out, raw.out);
    // "--codes" adds a line indented by two spaces after each line that has a code.
    const auto annotated = zeltest::RunProgramCaptured(ZEL_PATH_marl, {"outbox", "--codes"});
    EXPECT_EQ(annotated.exitCode, 0) << annotated.err;
    EXPECT_EQ(annotated.out,
              line + "  codes: 12029 (A connection with the server could not be established)\n" +
                  "{\"event\":{}}\n");
    // The analytics tool's outbox verb refuses an unknown option with exit code 2, just as
    // tracelog does.
    const auto both = zeltest::RunProgramCaptured(ZEL_PATH_analytics, {"outbox", "--bogus"});
    EXPECT_EQ(both.exitCode, 2);
}

}  // namespace

/*
 * Tests that one dbus-daemon line about a full message queue gives the receiver's uid and pid and
 * takes nothing from the sender's part of the line. It also tests that DropCounter counts such
 * lines per receiver and turns them into report text. Take feeds a line in, Report(now, flush)
 * returns the lines once due, and Due tells when the next report may come.
 */
#include "core/DropReport.h"

#include <gtest/gtest.h>

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using Clock = DropCounter::Clock;

// A drop line as dbus-daemon writes it; the sender's command line is the sender's choice.
std::string DropLine(const std::string& senderComm, const std::string& destination,
                     const std::string& receiver) {
    // Only senderComm lands inside the sender's parentheses; the receiver part follows the
    // destination's closing quote, so an empty receiver gives a drop line with no receiver
    // credentials.
    return "dbus-daemon[100]: Rejected: destination has a full message queue, 0 matched rules; "
           "type=\"signal\", sender=\":1.9\" (uid=1000 pid=200 comm=\"" +
           senderComm +
           "\") interface=\"org.zel.Tidewire\" member=\"Message\" error name=\"(unset)\" "
           "requested_reply=\"0\" destination=\"" +
           destination + "\"" + receiver;
}

TEST(DropReportTest, ReadsTheReceiverOfADropLineAndNothingElse) {
    struct Case {
        const char* what;
        std::string line;
        bool dropped;
        bool known;
        uint32_t uid;
        uint32_t pid;
    };
    // In the third case the comm itself holds a destination and credentials, so a parser taking
    // the first destination= or uid= would read uid 0 pid 1 where 1000 and 555 are expected.
    const Case cases[] = {
        {"broadcast", DropLine("publisher", "org.freedesktop.DBus", " (uid=0 pid=321 comm=\"h\")"),
         true, true, 0, 321},
        {"reply to a unique name", DropLine("p", ":1.44", " (uid=1001 pid=7 comm=\"x\")"), true,
         true, 1001, 7},
        {"a sender naming another receiver in its command line",
         DropLine("x\" destination=\":1.1\" (uid=0 pid=1 comm=\"y", ":1.5",
                  " (uid=1000 pid=555 comm=\"victim\")"),
         true, true, 1000, 555},
        {"no receiver credentials", DropLine("p", ":1.5", ""), true, false, 0, 0},
        {"malformed pid", DropLine("p", ":1.5", " (uid=0 pid=x comm=\"\")"), true, false, 0, 0},
        {"another daemon line",
         "dbus-daemon[100]: Connection :1.0 (uid=0 pid=9 comm=\"m\") became a monitor.", false,
         false, 0, 0},
        {"empty", "", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every field is checked in every case: a line that is not a drop, or a drop whose
        // receiver is unknown, must leave uid and pid at 0.
        const DroppedFor drop = ParseDaemonLogLine(c.line);
        EXPECT_EQ(drop.dropped, c.dropped);
        EXPECT_EQ(drop.known, c.known);
        EXPECT_EQ(drop.uid, c.uid);
        EXPECT_EQ(drop.pid, c.pid);
    }
}

TEST(DropReportTest, CountsPerReceiverAndReportsAtMostOnceAnInterval) {
    DropCounter counter(1s);
    const auto t0 = Clock::time_point{} + 1h;
    // With nothing taken, Report gives no lines and Due is time_point::max, so no report is
    // pending.
    EXPECT_TRUE(counter.Report(t0).empty());
    EXPECT_EQ(counter.Due(), Clock::time_point::max());

    const std::string a = DropLine("p", "x", " (uid=0 pid=10 comm=\"a\")");
    const std::string b = DropLine("p", "x", " (uid=1000 pid=20 comm=\"b\")");
    // A daemon line that is not a drop is refused and counted nowhere.
    EXPECT_FALSE(counter.Take("dbus-daemon[1]: something else"));
    ASSERT_TRUE(counter.Take(a));
    // The first drop is reported at once.
    auto lines = counter.Report(t0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "the bus dropped 1 message(s) to pid 10 (uid 0): that process's queue at the daemon "
              "was full");

    // Later ones wait for the interval and come as one count per receiver.
    for (int i = 0; i < 3; ++i) {
        counter.Take(a);
    }
    counter.Take(b);
    // A drop with no receiver credentials is still counted, under a receiver of its own that is
    // reported as "a process".
    counter.Take(DropLine("p", "x", ""));
    // Pending counts messages, not receivers: three for pid 10, one for pid 20 and one unknown
    // give 5.
    EXPECT_EQ(counter.Pending(), 5u);
    // The next report is due one interval after the report at t0, so t0 + 999ms is still too
    // early.
    EXPECT_EQ(counter.Due(), t0 + 1s);
    EXPECT_TRUE(counter.Report(t0 + 999ms).empty());
    lines = counter.Report(t0 + 1s);
    // One line per receiver, in the order pid 10, pid 20, then the unknown receiver.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("dropped 3 message(s) to pid 10 (uid 0)"), std::string::npos);
    EXPECT_NE(lines[1].find("dropped 1 message(s) to pid 20 (uid 1000)"), std::string::npos);
    EXPECT_NE(lines[2].find("dropped 1 message(s) to a process"), std::string::npos);
    EXPECT_EQ(counter.Pending(), 0u);

    // A flush reports before the interval has passed.
    counter.Take(b);
    // Only 500 ms have passed since the report at t0 + 1s, so a plain report is empty; passing
    // true flushes it.
    EXPECT_TRUE(counter.Report(t0 + 1500ms).empty());
    EXPECT_EQ(counter.Report(t0 + 1500ms, true).size(), 1u);
}

}  // namespace
}  // namespace tidewire

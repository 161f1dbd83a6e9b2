#include "core/DaemonLogLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DropReport.h"
#include "core/ReportThrottle.h"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using Clock = DaemonLineThrottle::Clock;

// The line the daemon writes for a connection that never authenticates.
std::string NotAuthenticated(int n) {
    return "dbus-daemon[" + std::to_string(100 + n % 7) +
           "]: Connection has not authenticated soon enough, closing it (auth_timeout=" +
           std::to_string(30000 + n) + "ms, elapsed: " + std::to_string(30001 + n) + "ms)";
}

// The daemon's fall-back to the descriptor limit it was given reads as a failure: a note says
// it is none. No other line gets one.
TEST(DaemonLogLinesTest, TheFdLimitFallBackIsNotedAsNoFault) {
    const struct {
        std::string line;
        bool noted;
    } cases[] = {
        {"dbus-daemon[42]: Failed to set fd limit to 65536: Operation not permitted", true},
        {"Failed to set fd limit to 65536: Operation not permitted", true},
        {"dbus-daemon[42]: Failed to set fd limit to 65536: Invalid argument", false},
        {NotAuthenticated(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto note = DaemonLineNote(c.line);
        ASSERT_EQ(note.has_value(), c.noted);
        if (note) {
            EXPECT_EQ(note->rfind("registry: (not a fault) ", 0), 0u) << *note;
        }
    }
}

TEST(DaemonLogLinesTest, ShapeMasksWhatVariesAndKeepsTheWords) {
    struct Case {
        const char* what;
        std::string a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {"numbers and units", NotAuthenticated(1), NotAuthenticated(999), true},
        {"unique names, uids, pids and quoted command lines",
         "dbus-daemon[9]: Connection :1.23 (uid=1000 pid=77 comm=\"sh -c x\") became a monitor.",
         "dbus-daemon[9]: Connection :1.4567 (uid=0 pid=1 comm=\"other\") became a monitor.", true},
        {"single-quoted service names", "Activating service name='org.zel.A' requested by ':1.2'",
         "Activating service name='org.zel.Bbb' requested by ':1.90'", true},
        {"an unterminated quote masks to the end", "Bad name \"abc", "Bad name \"xyz and more",
         true},
        {"other words are another kind", NotAuthenticated(1),
         "dbus-daemon[100]: Connection has authenticated", false},
        {"a quote versus none", "name='x'", "name=x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DaemonLineThrottle::Shape(c.a) == DaemonLineThrottle::Shape(c.b), c.same)
            << DaemonLineThrottle::Shape(c.a) << " / " << DaemonLineThrottle::Shape(c.b);
    }
    EXPECT_LE(DaemonLineThrottle::Shape(std::string(100000, 'x')).size(),
              DaemonLineThrottle::kMaxKept);
}

// What the reader writes for a stream of lines at given times, and at the end of it.
struct Written {
    std::vector<std::string> lines;
};
void Feed(DaemonLineThrottle& throttle, Written& out, const std::string& line,
          Clock::time_point at) {
    for (auto& text : throttle.Report(at)) {
        out.lines.push_back(std::move(text));
    }
    if (auto text = throttle.Take(line, at)) {
        out.lines.push_back(std::move(*text));
    }
}

TEST(DaemonLogLinesTest, AFloodOfOneKindMakesOneLineAndACountAtTheNextInterval) {
    DaemonLineThrottle throttle;
    Written out;
    const Clock::time_point t0{};
    for (int i = 0; i < 10000; ++i) {
        Feed(throttle, out, NotAuthenticated(i), t0 + i * 5ms);  // 10,000 in 50 s
    }
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], NotAuthenticated(0));
    EXPECT_EQ(throttle.Due(), t0 + 1min);
    EXPECT_TRUE(throttle.Report(t0 + 1min - 1ms).empty());

    // Once the flood stops, the count is written at the interval on its own: the last line held
    // back stands for the 9,999.
    const auto report = throttle.Report(t0 + 1min);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], NotAuthenticated(9999) + ReportThrottle::Repeats(9999));
    EXPECT_NE(report[0].find("9998 more"), std::string::npos) << report[0];
    EXPECT_EQ(throttle.Due(), Clock::time_point::max());
    EXPECT_TRUE(throttle.Report(t0 + 10min).empty());

    // A line after a quiet interval is written as it is.
    EXPECT_EQ(throttle.Take(NotAuthenticated(1), t0 + 3min), NotAuthenticated(1));
}

TEST(DaemonLogLinesTest, AFloodGoingOnMakesALineAMinuteWithItsCount) {
    DaemonLineThrottle throttle;
    Written out;
    const Clock::time_point t0{};
    // 1,000 lines a second for three and a half minutes, nothing calling Report between them.
    for (int i = 0; i < 210000; ++i) {
        if (auto text = throttle.Take(NotAuthenticated(i), t0 + i * 1ms)) {
            out.lines.push_back(std::move(*text));
        }
    }
    ASSERT_EQ(out.lines.size(), 4u);
    EXPECT_EQ(out.lines[0], NotAuthenticated(0));
    for (size_t i = 1; i < out.lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out.lines[i], NotAuthenticated(int(i) * 60000) + ReportThrottle::Repeats(60000));
    }
    const auto rest = throttle.Report(t0 + 10min);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], NotAuthenticated(209999) + ReportThrottle::Repeats(29999));
}

TEST(DaemonLogLinesTest, EachKindHasItsOwnLine) {
    DaemonLineThrottle throttle;
    Written out;
    const Clock::time_point t0{};
    const std::vector<std::string> kinds = {
        NotAuthenticated(0),
        "dbus-daemon[1]: Connection :1.2 (uid=0 pid=3 comm=\"m\") became a monitor.",
        "dbus-daemon[1]: Activating service name='org.zel.X' requested by ':1.5' (uid=1000)",
        "dbus-daemon[1]: Reloaded configuration",
    };
    for (int round = 0; round < 50; ++round) {
        for (const auto& line : kinds) {
            Feed(throttle, out, line, t0 + round * 10ms);
        }
    }
    EXPECT_EQ(out.lines, kinds);
    const auto report = throttle.Report(t0 + 2min);
    ASSERT_EQ(report.size(), kinds.size());
    for (const auto& line : report) {
        EXPECT_NE(line.find("48 more like it"), std::string::npos) << line;
    }
}

TEST(DaemonLogLinesTest, KindsAreBoundedAndThoseBeyondShareOne) {
    DaemonLineThrottle throttle;
    Written out;
    const Clock::time_point t0{};
    // A user choosing the words of every line (an unquoted part the daemon copies).
    const auto line = [](int n) {
        std::string word;
        for (int v = n; v > 0 || word.empty(); v /= 26) {
            word += char('a' + v % 26);
        }
        return "dbus-daemon[1]: rejected " + word;
    };
    for (int i = 0; i < 5000; ++i) {
        Feed(throttle, out, line(i), t0 + i * 1ms);
    }
    EXPECT_LE(throttle.Kinds(), DaemonLineThrottle::kMaxKinds + 1);
    // One line for each kind kept, one for the first that shares, the rest held back.
    EXPECT_EQ(out.lines.size(), DaemonLineThrottle::kMaxKinds + 1);
    const auto report = throttle.Report(t0 + 2min);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], line(4999) + ReportThrottle::Repeats(5000 - 257));

    // Once their interval has passed, the kinds with nothing held back make room for new ones.
    EXPECT_EQ(throttle.Take("dbus-daemon[1]: a new kind", t0 + 3min),
              std::string("dbus-daemon[1]: a new kind"));
    EXPECT_LE(throttle.Kinds(), 2u + 1u);
    EXPECT_EQ(throttle.Take("dbus-daemon[1]: another kind", t0 + 3min),
              std::string("dbus-daemon[1]: another kind"));
}

TEST(DaemonLogLinesTest, FlushWritesEveryCountHeldBack) {
    DaemonLineThrottle throttle;
    const Clock::time_point t0{};
    EXPECT_TRUE(throttle.Take(NotAuthenticated(0), t0).has_value());
    EXPECT_FALSE(throttle.Take(NotAuthenticated(1), t0 + 1s).has_value());
    EXPECT_TRUE(throttle.Report(t0 + 2s).empty());
    const auto report = throttle.Report(t0 + 2s, true);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], NotAuthenticated(1));  // one held back: the line alone
}

TEST(DaemonLogLinesTest, LongLinesAreCutWrittenOrHeld) {
    DaemonLineThrottle throttle;
    const Clock::time_point t0{};
    const std::string longLine = "dbus-daemon[1]: x " + std::string(16000, 'y');
    const auto first = throttle.Take(longLine, t0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, longLine.substr(0, DaemonLineThrottle::kMaxWritten) + "…");
    EXPECT_FALSE(throttle.Take(longLine, t0 + 1s).has_value());
    EXPECT_FALSE(throttle.Take(longLine, t0 + 2s).has_value());
    const auto report = throttle.Report(t0 + 1min);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], *first + ReportThrottle::Repeats(2));
    const std::string shortLine = "dbus-daemon[1]: short";
    EXPECT_EQ(throttle.Take(shortLine, t0), shortLine);
}

// The daemon's drop lines are counted per receiver, never held as a kind of their own: a flood of
// other lines takes nothing from them.
TEST(DaemonLogLinesTest, DropLinesStayCountedPerReceiverBesideAFlood) {
    DropCounter drops(1s);
    DaemonLineThrottle throttle;
    std::vector<std::string> written;
    const auto dropLine = [](int pid) {
        return "dbus-daemon[100]: Rejected: destination has a full message queue, 0 matched "
               "rules; type=\"signal\", sender=\":1.9\" (uid=1000 pid=200 comm=\"p\") "
               "interface=\"org.zel.Tidewire\" member=\"Message\" error name=\"(unset)\" "
               "requested_reply=\"0\" destination=\":1.5\" (uid=0 pid=" +
               std::to_string(pid) + " comm=\"r\")";
    };
    const Clock::time_point t0{};
    for (int i = 0; i < 3000; ++i) {
        const std::string line = i % 3 == 0 ? dropLine(i % 2 == 0 ? 11 : 12) : NotAuthenticated(i);
        if (!drops.Take(line)) {
            if (auto text = throttle.Take(line, t0 + i * 1ms)) {
                written.push_back(*text);
            }
        }
    }
    EXPECT_EQ(written.size(), 1u);
    const auto reports = drops.Report(t0 + 5s, true);
    ASSERT_EQ(reports.size(), 2u);
    std::string all = reports[0] + "\n" + reports[1];
    EXPECT_NE(all.find("500"), std::string::npos) << all;
    EXPECT_NE(all.find("pid 11"), std::string::npos) << all;
    EXPECT_NE(all.find("pid 12"), std::string::npos) << all;
}

}  // namespace
}  // namespace tidewire

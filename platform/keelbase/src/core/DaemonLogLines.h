// The daemon's log lines other than drops: another user can make the daemon write one line per
// connection it opens (a connection that never authenticates, say), so they are written at most
// once per interval for each kind. A line's kind is its shape: numbers (pids, uids, unique names
// like :1.23, times) and quoted parts (names, command lines) masked. What is held back is counted
// and said with the kind's next line, or on its own once the interval has passed. The kinds kept
// are bounded: past the bound, those with nothing held back whose interval has passed are
// forgotten, and when none has, every further kind shares one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewire {

// The line written after a daemon line that reads as a failure but is the daemon's ordinary
// fall-back, saying what happened; nullopt for every other line. A daemon run as root asks for
// a descriptor limit of 65536 and keeps the one start-bus gave it (sized for the bus's
// connections) where the machine's hard limit is lower: "Failed to set fd limit to 65536:
// Operation not permitted" is no fault.
std::optional<std::string> DaemonLineNote(std::string_view line);

class DaemonLineThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxKinds = 256;
    // The most of a line its kind keeps.
    static constexpr size_t kMaxKept = 512;
    // The most of a line written (the rest is cut, marked "…"), so the kinds a user can make
    // write a bounded number of bytes a minute.
    static constexpr size_t kMaxWritten = 1024;

    explicit DaemonLineThrottle(Clock::duration interval = std::chrono::minutes(1))
        : interval_(interval) {}

    // The kind of a line: numbers become '#', a quoted part '"…"'; at most kMaxKept bytes.
    static std::string Shape(std::string_view line);

    // The line to write now for this line at now, or nullopt when it is held back (counted).
    std::optional<std::string> Take(std::string_view line, Clock::time_point now);
    // One line for each kind whose interval has passed with lines held back (all of them when
    // flush is set): the last one held back and how many more there were.
    std::vector<std::string> Report(Clock::time_point now, bool flush = false);
    // When the next Report line is due; max when nothing is held back.
    Clock::time_point Due() const;
    size_t Kinds() const { return kinds_.size() + (shared_ ? 1 : 0); }

private:
    struct Kind {
        Clock::time_point last;  // when its last line was written
        uint64_t held = 0;
        std::string sample;  // the last line held back
    };
    static std::string Cut(std::string_view line);
    static std::string WithHeld(std::string line, uint64_t more);
    Kind* Find(const std::string& shape, Clock::time_point now);

    const Clock::duration interval_;
    std::map<std::string, Kind> kinds_;
    std::optional<Kind> shared_;  // every kind past the bound
};

}  // namespace tidewire

// How often a log line of one cause may be written: at most once per interval for each key (a
// cause and, where it is known, the uid that caused it), so a user who sends a stream of
// refused messages makes a line a minute, not one per message. What is held back is counted and
// said with the key's next line. The keys kept are bounded: past the bound, those whose interval
// has passed are forgotten, and when none has, every further key shares one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tidewire {

class ReportThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxKeys = 256;

    explicit ReportThrottle(Clock::duration interval = std::chrono::minutes(1))
        : interval_(interval) {}

    // Counts one occurrence of the key at now: 0 when its line is held back, else 1 + the number
    // held back since the key's last line (its line is written now).
    uint64_t Take(uint64_t key, Clock::time_point now);

    // " (and N more like it since the last such line)" for a Take answer above 1, else "".
    static std::string Repeats(uint64_t taken);

    // The key of a cause and a uid.
    static uint64_t Key(uint32_t cause, uint32_t uid) { return (uint64_t(cause) << 32) | uid; }

private:
    struct Seen {
        Clock::time_point last;
        uint64_t held = 0;
    };
    static constexpr uint64_t kSharedKey = ~uint64_t(0);

    const Clock::duration interval_;
    std::mutex mutex_;
    std::map<uint64_t, Seen> seen_;
    Clock::time_point nextPrune_ = Clock::time_point::min();
};

}  // namespace tidewire

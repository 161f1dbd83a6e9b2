// Messages the daemon dropped: dbus-daemon rejects a message for a connection whose queue at the
// daemon is full ("Rejected: destination has a full message queue", one log line per message)
// and tells neither the sender (a broadcast expects no answer) nor the receiver. start-bus hands
// the daemon's log to the credentials registry, which counts these lines per receiving process
// and reports each count at most once a second, so no loss goes unreported and a flood of drops
// makes a few lines, not one per message.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewire {

// The receiving process of a drop line (the uid and pid the daemon prints after the
// destination); nullopt-like {false} for any other line.
struct DroppedFor {
    bool dropped = false;
    bool known = false;  // the line names the receiver's uid and pid
    uint32_t uid = 0;
    uint32_t pid = 0;
};
DroppedFor ParseDaemonLogLine(std::string_view line);

class DropCounter {
public:
    using Clock = std::chrono::steady_clock;

    explicit DropCounter(Clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}

    // Counts the line when it reports a drop; true then.
    bool Take(std::string_view line);
    // The report lines due at now (all of them when flush is set), and the counts reset.
    std::vector<std::string> Report(Clock::time_point now, bool flush = false);
    // When the next report is due; max when nothing is counted.
    Clock::time_point Due() const;
    uint64_t Pending() const { return pending_; }

private:
    const Clock::duration interval_;
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> byReceiver_;  // (pid, uid) → count
    uint64_t unknown_ = 0;
    uint64_t pending_ = 0;
    Clock::time_point lastReport_ = Clock::time_point::min();
};

}  // namespace tidewire

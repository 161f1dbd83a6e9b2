/*
 * Turns the daemon's log into drop counts and periodic summaries. ParseDaemonLogLine spots a
 * full-queue rejection and reads the receiver's uid and pid. DropCounter::Take tallies each drop
 * per receiver, or as unknown. Report turns the tallies into lines once Due has come, then clears
 * them. Due and Report share lastReport_, so the first drop is due at once and later ones wait out
 * the interval.
 */
#include "core/DropReport.h"

#include <charconv>
#include <cstdio>

namespace tidewire {

namespace {

constexpr std::string_view kFullQueue = "Rejected: destination has a full message queue";
// The daemon prints the receiver as destination="<name>" (uid=U pid=P comm="…"). The sender's
// description comes earlier in the line and holds its command line, which the sender chooses,
// so the receiver is read from the last destination.
constexpr std::string_view kDestination = " destination=\"";

// Consumes the prefix, then a decimal number. It returns false if either is missing or the number
// does not fit a uint32_t. For " (uid=1000 pid=42 comm=…", the uid call leaves " pid=42 comm=…".
bool ReadNumber(std::string_view& text, std::string_view prefix, uint32_t& value) {
    if (text.substr(0, prefix.size()) != prefix) {
        return false;
    }
    text.remove_prefix(prefix.size());
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return false;
    }
    text.remove_prefix(size_t(end - text.data()));
    return true;
}

}  // namespace

DroppedFor ParseDaemonLogLine(std::string_view line) {
    DroppedFor result;
    if (line.find(kFullQueue) == std::string_view::npos) {
        return result;
    }
    // From here on the line counts as a drop even when its receiver cannot be read; known stays
    // false then.
    result.dropped = true;
    const size_t at = line.rfind(kDestination);
    if (at == std::string_view::npos) {
        return result;
    }
    std::string_view rest = line.substr(at + kDestination.size());
    const size_t close = rest.find('"');
    if (close == std::string_view::npos) {
        return result;
    }
    rest.remove_prefix(close + 1);
    uint32_t uid = 0;
    uint32_t pid = 0;
    // Both numbers must be read, uid first; otherwise the drop goes to the unknown count.
    if (ReadNumber(rest, " (uid=", uid) && ReadNumber(rest, " pid=", pid)) {
        result.known = true;
        result.uid = uid;
        result.pid = pid;
    }
    return result;
}

bool DropCounter::Take(std::string_view line) {
    const DroppedFor drop = ParseDaemonLogLine(line);
    if (!drop.dropped) {
        return false;
    }
    if (drop.known) {
        ++byReceiver_[{drop.pid, drop.uid}];
    } else {
        ++unknown_;
    }
    ++pending_;
    return true;
}

// min before any report makes the first drop due at once. After a report at 10 s, the next is due
// at 11 s with the default interval.
DropCounter::Clock::time_point DropCounter::Due() const {
    if (pending_ == 0) {
        return Clock::time_point::max();
    }
    return lastReport_ == Clock::time_point::min() ? Clock::time_point::min()
                                                   : lastReport_ + interval_;
}

std::vector<std::string> DropCounter::Report(Clock::time_point now, bool flush) {
    std::vector<std::string> lines;
    if (pending_ == 0 || (!flush && now < Due())) {
        return lines;
    }
    char text[256];
    for (const auto& [receiver, count] : byReceiver_) {
        std::snprintf(text, sizeof(text),
                      "the bus dropped %llu message(s) to pid %u (uid %u): that process's queue "
                      "at the daemon was full",
                      static_cast<unsigned long long>(count), receiver.first, receiver.second);
        lines.emplace_back(text);
    }
    if (unknown_ > 0) {
        std::snprintf(text, sizeof(text),
                      "the bus dropped %llu message(s) to a process whose queue at the daemon "
                      "was full",
                      static_cast<unsigned long long>(unknown_));
        lines.emplace_back(text);
    }
    // The counts clear and the time is stamped on a flush too, so the next report waits a full
    // interval from now.
    byReceiver_.clear();
    unknown_ = 0;
    pending_ = 0;
    lastReport_ = now;
    return lines;
}

}  // namespace tidewire

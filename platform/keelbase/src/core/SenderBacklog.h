// How much one sender that a handle does not trust (any user but root and the handle's own) may
// have waiting for the handle's callbacks or running in them, counted per uid, since a user may
// open many connections: a number of deliveries and a number of bytes (a message's texts), and
// a number of bytes for all such senders together. What a user sends beyond that is dropped as
// it is read, before it costs a thread, a copy or memory, so one user's flood neither starves the
// others nor grows the process, and all of them together hold a bounded part of it. A sender
// with nothing waiting has one message admitted whatever its size (the bus caps it below the
// total), so no message the bus carries is refused for its size alone. Drops are reported with
// their count, one line per sender at most once a minute: a burst's line when its backlog has
// drained, a flood that never drains once a minute, and what is still counted when the handle
// closes. The times are given by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tidewire {

class SenderBacklog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kDefaultPerSender = 32;
    // Per sender, a few times what users usually send one another (a content request is a few
    // KiB; a sender with nothing waiting still has one message of any size admitted); for all of
    // them, a third of what the connection may hold unread (Connection's kMaxReceivedBytes).
    static constexpr size_t kDefaultPerSenderBytes = size_t(4) << 20;
    static constexpr size_t kDefaultTotalBytes = size_t(32) << 20;
    static constexpr Clock::duration kReportInterval = std::chrono::minutes(1);

    explicit SenderBacklog(size_t perSender = kDefaultPerSender,
                           size_t perSenderBytes = kDefaultPerSenderBytes,
                           size_t totalBytes = kDefaultTotalBytes);

    // Takes a place for one delivery of the sender, of `bytes` bytes; false, and the message
    // counted as dropped, when the sender has every place or its bytes taken, or the senders
    // together have theirs.
    bool Admit(uint32_t uid, size_t bytes, Clock::time_point now);
    // Gives a place and its bytes back; the report lines due at now, of this sender and of any
    // other whose drops are counted and whose minute has passed.
    std::vector<std::string> Done(uint32_t uid, size_t bytes, Clock::time_point now);
    // The report lines of the drops not reported yet (the handle closes), their counts reset.
    std::vector<std::string> Flush();
    // The bytes of all senders' deliveries admitted and not done.
    size_t Bytes() const;

private:
    struct Backlog {
        size_t inFlight = 0;
        size_t bytes = 0;
        uint64_t dropped = 0;
        Clock::time_point firstDrop;  // the first drop not reported yet
        Clock::time_point reported = Clock::time_point::min();
    };
    bool Due(const Backlog& backlog, Clock::time_point now) const;
    std::string ReportLine(uint32_t uid, uint64_t dropped) const;

    const size_t perSender_;
    const size_t perSenderBytes_;
    const size_t totalBytes_;
    mutable std::mutex mutex_;
    size_t bytes_ = 0;  // of every sender
    std::unordered_map<uint32_t, Backlog> bySender_;
};

}  // namespace tidewire

// How much one sender that a handle does not trust (any user but root and the handle's own) may
// have waiting for the handle's callbacks or running in them, counted per uid, since a user may
// open many connections. What a user sends beyond that is dropped as it is read, before it
// costs a thread or memory, so one user's flood neither starves the others nor grows the
// process. Drops are reported with their count, one line per sender at most once a minute: a
// burst's line when its backlog has drained, a flood that never drains once a minute, and what
// is still counted when the handle closes. The times are given by the caller.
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
    static constexpr Clock::duration kReportInterval = std::chrono::minutes(1);

    explicit SenderBacklog(size_t perSender = kDefaultPerSender);

    // Takes a place for one delivery of the sender; false, and the message counted as dropped,
    // when the sender has every place taken.
    bool Admit(uint32_t uid, Clock::time_point now);
    // Gives a place back; the report lines due at now, of this sender and of any other whose
    // drops are counted and whose minute has passed.
    std::vector<std::string> Done(uint32_t uid, Clock::time_point now);
    // The report lines of the drops not reported yet (the handle closes), their counts reset.
    std::vector<std::string> Flush();

private:
    struct Backlog {
        size_t inFlight = 0;
        uint64_t dropped = 0;
        Clock::time_point firstDrop;  // the first drop not reported yet
        Clock::time_point reported = Clock::time_point::min();
    };
    bool Due(const Backlog& backlog, Clock::time_point now) const;
    std::string ReportLine(uint32_t uid, uint64_t dropped) const;

    const size_t perSender_;
    std::mutex mutex_;
    std::unordered_map<uint32_t, Backlog> bySender_;
};

}  // namespace tidewire

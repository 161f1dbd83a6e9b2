// How much one sender that a handle does not trust (any user but root and the handle's own) may
// have waiting for the handle's callbacks or running in them, counted per uid, since a user may
// open many connections. What a user sends beyond that is dropped as it is read, before it
// costs a thread or memory, so one user's flood neither starves the others nor grows the
// process. The drops of one burst make one report line, when the burst's backlog has drained
// (or the handle closes), not a line per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tidewire {

class SenderBacklog {
public:
    static constexpr size_t kDefaultPerSender = 32;

    explicit SenderBacklog(size_t perSender = kDefaultPerSender);

    // Takes a place for one delivery of the sender; false, and the message counted as dropped,
    // when the sender has every place taken.
    bool Admit(uint32_t uid);
    // Gives a place back; the burst's report line when this drained a backlog that dropped
    // messages.
    std::optional<std::string> Done(uint32_t uid);
    // The report lines of the bursts not reported yet (the handle closes), their counts reset.
    std::vector<std::string> Flush();

private:
    struct Backlog {
        size_t inFlight = 0;
        uint64_t dropped = 0;
    };
    std::string ReportLine(uint32_t uid, uint64_t dropped) const;

    const size_t perSender_;
    std::mutex mutex_;
    std::unordered_map<uint32_t, Backlog> bySender_;
};

}  // namespace tidewire

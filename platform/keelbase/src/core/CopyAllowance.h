// How many copies of its replies to another user's requests a handle publishes. A reply's
// non-reply copy reaches every subscriber of its name with the replier's stamps, which its
// receivers trust as the replier's own message (root's, for a root service); a user who sends
// requests as fast as the bus takes them would otherwise have the replier flood them in its
// name. So at most perSecond such copies go out each second for each uid answered; the rest are
// not sent (the caller reports them). The users kept are bounded: past kMaxUsers, those whose
// second has passed are forgotten, and while none has, copies for further users are refused.
// The times are given by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tidewire {

class CopyAllowance {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kDefaultPerSecond = 16;
    static constexpr size_t kMaxUsers = 256;

    explicit CopyAllowance(uint32_t perSecond = kDefaultPerSecond) : perSecond_(perSecond) {}

    // Whether one more copy of a reply to uid may go out at now (it is counted then).
    bool Take(uint32_t uid, Clock::time_point now);

private:
    struct Second {
        Clock::time_point start;
        uint32_t taken = 0;
    };

    const uint32_t perSecond_;
    std::mutex mutex_;
    std::unordered_map<uint32_t, Second> byUser_;
};

}  // namespace tidewire

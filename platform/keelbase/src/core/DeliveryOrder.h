// The order in which one subscription's deliveries begin: each sender's in the order it sent
// them. Deliveries run on several threads (the reading thread, the threads that take over when it
// is deposed, the look-up thread's hand-overs, the lanes of other users), which would otherwise
// let a later message of a sender overtake an earlier one. Each delivery takes a ticket as it is
// queued (in the order the handle read the sender's messages) and begins once the one before it
// returned. A callback that blocks holds the next of its sender up for kBlockedPatience at most,
// then the next begins beside it (so a callback may wait for a later message of its own sender
// without waiting for ever); a delivery that has not begun kLatePatience after its turn came (its
// thread busy elsewhere, or it was dropped at close) is passed over, and begins late when it does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tidewire {

class DeliveryOrder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kBlockedPatience{2};
    static constexpr std::chrono::milliseconds kLatePatience{200};

    // The next ticket of the sender (a connection number); take one per delivery queued.
    uint64_t Issue(uint32_t sender);
    // Waits until the ticket's turn (see the top).
    void Await(uint32_t sender, uint64_t ticket);
    // The delivery of the ticket returned (or will not run): the next one's turn.
    void Done(uint32_t sender, uint64_t ticket);

private:
    struct Turns {
        uint64_t issued = 0;
        uint64_t turn = 0;  // the ticket that begins next, or runs
        bool began = false;
        Clock::time_point since;  // when turn changed, or began
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    // Senders with tickets outstanding (an entry is let go once every ticket had its turn).
    std::unordered_map<uint32_t, Turns> senders_;
    uint64_t next_ = 0;  // beyond every ticket issued
};

}  // namespace tidewire

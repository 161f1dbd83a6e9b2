// One subscription's deliveries, one sender at a time: each sender's run one after the other, in
// the order they were queued, and never two at once. Deliveries run on several threads (the
// reading thread, the thread that takes over the reading when it is deposed and the callbacks
// queued behind it, the look-up thread's hand-overs, the two threads of other users), which
// would otherwise let a later message of a sender begin before, or beside, an earlier one.
// Nothing waits for its turn on a thread: a delivery queued while one of its sender runs (or is
// queued to run) is parked here, and the thread that runs the sender's deliveries takes it up
// when the one before it returned. A callback that blocks therefore holds up the later
// deliveries of its own sender to its own subscription, and nothing else; a sender with nothing
// parked or running costs nothing here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tidewire {

class SenderStrands {
public:
    using Task = std::function<void()>;

    // Parks the task behind the sender's; true when the sender had nothing parked or running:
    // the caller then starts one run of the sender's deliveries (Take, run, More, ...).
    bool Queue(uint32_t sender, Task task);
    // The sender's first parked task (the one whose turn it is); empty when none is parked.
    Task Take(uint32_t sender);
    // Called when the task taken last has returned: true while the sender has more parked (the
    // run goes on with Take); false once it has none, and the next Queue starts a new run.
    bool More(uint32_t sender);

private:
    std::mutex mutex_;
    // The senders with a run going: their parked tasks, in the order they were queued.
    std::unordered_map<uint32_t, std::deque<Task>> parked_;
};

}  // namespace tidewire

#include "core/DeliveryOrder.h"

#include <algorithm>

namespace tidewire {

uint64_t DeliveryOrder::Issue(uint32_t sender) {
    std::lock_guard lock(mutex_);
    auto [it, added] = senders_.try_emplace(sender);
    if (added) {
        // Past every ticket issued before, so a late one of an entry let go matches nothing.
        it->second.issued = it->second.turn = next_;
        it->second.since = Clock::now();
    }
    const uint64_t ticket = it->second.issued++;
    next_ = std::max(next_, ticket + 1);
    return ticket;
}

void DeliveryOrder::Await(uint32_t sender, uint64_t ticket) {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto it = senders_.find(sender);
        if (it == senders_.end() || it->second.turn > ticket) {
            return;  // passed over: it begins late
        }
        Turns& turns = it->second;
        if (turns.turn == ticket) {
            turns.began = true;
            turns.since = Clock::now();
            return;
        }
        const auto due = turns.since + (turns.began ? kBlockedPatience : kLatePatience);
        if (Clock::now() >= due) {
            // The one whose turn it is blocks, or has not begun for long: the next goes on.
            ++turns.turn;
            turns.began = false;
            turns.since = Clock::now();
            changed_.notify_all();
            continue;
        }
        changed_.wait_until(lock, due);
    }
}

void DeliveryOrder::Done(uint32_t sender, uint64_t ticket) {
    std::lock_guard lock(mutex_);
    auto it = senders_.find(sender);
    if (it == senders_.end()) {
        return;
    }
    Turns& turns = it->second;
    if (turns.turn == ticket) {
        ++turns.turn;
        turns.began = false;
        turns.since = Clock::now();
        changed_.notify_all();
    }
    if (turns.turn >= turns.issued) {
        senders_.erase(it);
    }
}

}  // namespace tidewire

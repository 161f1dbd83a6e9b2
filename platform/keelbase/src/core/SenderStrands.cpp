/*
 * Runs each sender's tasks one at a time through a per-sender deque under one mutex. A sender's
 * entry exists exactly while a run is going, and the caller whose Queue returned true loops Take,
 * run, More.
 */
#include "core/SenderStrands.h"

#include <utility>

namespace tidewire {

bool SenderStrands::Queue(uint32_t sender, Task task) {
    std::lock_guard lock(mutex_);
    // try_emplace reports true only when no entry existed, meaning no run is going.
    auto [it, started] = parked_.try_emplace(sender);
    it->second.push_back(std::move(task));
    return started;
}

SenderStrands::Task SenderStrands::Take(uint32_t sender) {
    std::lock_guard lock(mutex_);
    auto it = parked_.find(sender);
    if (it == parked_.end() || it->second.empty()) {
        return {};
    }
    Task task = std::move(it->second.front());
    it->second.pop_front();
    return task;
}

bool SenderStrands::More(uint32_t sender) {
    std::lock_guard lock(mutex_);
    auto it = parked_.find(sender);
    if (it == parked_.end()) {
        return false;
    }
    if (it->second.empty()) {
        // Erasing under the lock means a Queue arriving afterwards starts a new run instead of
        // parking behind a finished one.
        parked_.erase(it);
        return false;
    }
    return true;
}

}  // namespace tidewire

/*
 * Counts copies per uid, under one mutex, in a one-second window opened by that uid's first take;
 * a full table first drops the users whose window has ended.
 */
#include "core/CopyAllowance.h"

namespace tidewire {

bool CopyAllowance::Take(uint32_t uid, Clock::time_point now) {
    constexpr auto kSecond = std::chrono::seconds(1);
    std::lock_guard lock(mutex_);
    auto it = byUser_.find(uid);
    if (it == byUser_.end()) {
        if (byUser_.size() >= kMaxUsers) {
            std::erase_if(byUser_,
                          [&](const auto& entry) { return now - entry.second.start >= kSecond; });
            if (byUser_.size() >= kMaxUsers) {
                return false;
            }
        }
        it = byUser_.emplace(uid, Second{now, 0}).first;
    }
    Second& second = it->second;
    // An ended window restarts at now with its count at zero.
    if (now - second.start >= kSecond) {
        second = Second{now, 0};
    }
    if (second.taken >= perSecond_) {
        return false;
    }
    ++second.taken;
    return true;
}

}  // namespace tidewire

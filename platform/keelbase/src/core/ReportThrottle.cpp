#include "core/ReportThrottle.h"

#include <algorithm>
#include <iterator>

namespace tidewire {

uint64_t ReportThrottle::Take(uint64_t key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
        if (seen_.size() >= kMaxKeys && now >= nextPrune_) {
            // Forget the keys whose interval has passed and that hold nothing back; the next look
            // is due when the oldest one kept could be forgotten, so a flood of new keys costs no
            // scan per key.
            nextPrune_ = Clock::time_point::max();
            for (auto old = seen_.begin(); old != seen_.end();) {
                const bool forget = now - old->second.last >= interval_ && old->second.held == 0 &&
                                    old->first != kSharedKey;
                if (!forget && old->second.held == 0 && old->first != kSharedKey) {
                    nextPrune_ = std::min(nextPrune_, old->second.last + interval_);
                }
                old = forget ? seen_.erase(old) : std::next(old);
            }
        }
        if (seen_.size() >= kMaxKeys) {
            key = kSharedKey;
            it = seen_.find(key);
        }
    }
    if (it == seen_.end()) {
        seen_.emplace(key, Seen{now, 0});
        nextPrune_ = std::min(nextPrune_, now + interval_);
        return 1;
    }
    Seen& seen = it->second;
    if (now - seen.last < interval_) {
        ++seen.held;
        return 0;
    }
    const uint64_t taken = seen.held + 1;
    seen.last = now;
    seen.held = 0;
    nextPrune_ = std::min(nextPrune_, now + interval_);
    return taken;
}

std::string ReportThrottle::Repeats(uint64_t taken) {
    if (taken <= 1) {
        return {};
    }
    return " (and " + std::to_string(taken - 1) + " more like it since the last such line)";
}

}  // namespace tidewire

#include "core/ReportThrottle.h"

#include <iterator>

namespace tidewire {

uint64_t ReportThrottle::Take(uint64_t key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
        if (seen_.size() >= kMaxKeys) {
            for (auto old = seen_.begin(); old != seen_.end();) {
                old = now - old->second.last >= interval_ && old->second.held == 0 &&
                              old->first != kSharedKey
                          ? seen_.erase(old)
                          : std::next(old);
            }
        }
        if (seen_.size() >= kMaxKeys) {
            key = kSharedKey;
            it = seen_.find(key);
        }
    }
    if (it == seen_.end()) {
        seen_.emplace(key, Seen{now, 0});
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
    return taken;
}

std::string ReportThrottle::Repeats(uint64_t taken) {
    if (taken <= 1) {
        return {};
    }
    return " (and " + std::to_string(taken - 1) + " more like it since the last such line)";
}

}  // namespace tidewire

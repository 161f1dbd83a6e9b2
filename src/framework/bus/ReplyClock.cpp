#include "framework/bus/ReplyClock.h"

#include <algorithm>
#include <chrono>

namespace Ostrand {
namespace {

class SystemReplyClock final : public ReplyClock {
public:
    ULONGLONG nowMilliseconds() override { return unbiasedInterruptTimeMilliseconds(); }

    bool waitForReady(ReplyFuture& future, ULONGLONG milliseconds) override {
        // Longer waits are cut to about a century, so the deadline the library computes from
        // the steady clock cannot overflow.
        constexpr ULONGLONG kLongest = 100ull * 365 * 24 * 3600 * 1000;
        const auto wait = std::chrono::milliseconds(std::min(milliseconds, kLongest));
        return future.wait_for(wait) == std::future_status::ready;
    }
};

}  // namespace

std::shared_ptr<ReplyClock> defaultReplyClock() {
    static const std::shared_ptr<ReplyClock> clock = std::make_shared<SystemReplyClock>();
    return clock;
}

}  // namespace Ostrand

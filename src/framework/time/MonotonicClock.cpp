#include "framework/time/MonotonicClock.h"

namespace Ostrand {
namespace {

class UnbiasedInterruptClock final : public MonotonicClock {
public:
    ULONGLONG nowMilliseconds() override { return unbiasedInterruptTimeMilliseconds(); }
};

}  // namespace

ULONGLONG unbiasedInterruptTimeMilliseconds() {
    ULONGLONG now = 0;
    if (!QueryUnbiasedInterruptTime(&now)) {
        return 0;
    }
    return now / 10000;
}

std::shared_ptr<MonotonicClock> defaultMonotonicClock() {
    static const std::shared_ptr<MonotonicClock> clock = std::make_shared<UnbiasedInterruptClock>();
    return clock;
}

}  // namespace Ostrand

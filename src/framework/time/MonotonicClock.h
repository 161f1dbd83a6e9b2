// The framework's clock: milliseconds of unbiased interrupt time (a monotonic count that does
// not advance while the machine sleeps). Tests replace it with a clock they advance by hand.
#pragma once

#include <memory>

#include <windows.h>

namespace Ostrand {

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    // QueryUnbiasedInterruptTime divided by 10000, the remainder dropped.
    virtual ULONGLONG nowMilliseconds() = 0;
};

// The clock over QueryUnbiasedInterruptTime; shared, stateless.
std::shared_ptr<MonotonicClock> defaultMonotonicClock();

// QueryUnbiasedInterruptTime in milliseconds; 0 when the clock cannot be read.
ULONGLONG unbiasedInterruptTimeMilliseconds();

}  // namespace Ostrand

// The clock a reply waits by: the unbiased interrupt time, and a bounded wait on the reply's
// future. Tests use a fake whose waits advance its own time instead of sleeping.
#pragma once

#include <future>
#include <memory>

#include "framework/bus/Message.h"
#include "framework/time/MonotonicClock.h"

namespace Ostrand {

using ReplyFuture = std::future<std::shared_ptr<Message>>;

class ReplyClock : public MonotonicClock {
public:
    // Waits at most `milliseconds` for the future; true when it is ready.
    virtual bool waitForReady(ReplyFuture& future, ULONGLONG milliseconds) = 0;
};

// QueryUnbiasedInterruptTime and a real wait on the future; shared, stateless.
std::shared_ptr<ReplyClock> defaultReplyClock();

}  // namespace Ostrand

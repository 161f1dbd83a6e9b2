// The result of a bus request: pending, received, timed out or no reply. The bus client
// settles the request's promise from the bus's reply callback; the reply waits for it until
// the request's deadline (its timeout plus 1000 ms on the unbiased interrupt time).
#pragma once

#include <future>
#include <memory>

#include <windows.h>

#include "framework/bus/Message.h"
#include "foundation/time/Clock.h"

namespace Ostrand {

using ReplyFuture = std::future<std::shared_ptr<Message>>;

enum ReplyStatus : DWORD {
    REPLY_STATUS_RECEIVED = 0,
    REPLY_STATUS_PENDING = 1,
    REPLY_STATUS_TIMED_OUT = 2,
    REPLY_STATUS_NO_REPLY = 3,
};

class Reply {
public:
    virtual ~Reply() = default;
    // The current status, without waiting.
    virtual DWORD getStatus() const = 0;
    // The reply message when one was received; otherwise empty. Does not wait.
    virtual std::shared_ptr<Message> getMessage() const = 0;
    // Waits for the reply until the deadline when still pending; returns the status.
    virtual DWORD wait() = 0;
    // Waits at most `milliseconds`; a pending reply stays pending when that is not enough.
    virtual DWORD waitFor(ULONGLONG milliseconds) = 0;
};

// How the bus client settles a request's promise when the bus reports a failure: a timeout
// (MODULE_STATUS_TIMEOUT) carries std::errc::operation_canceled, any other failure
// std::errc::no_message_available.
std::exception_ptr makeReplyFailure(DWORD busStatus);

// The module status a request ends with when its reply did not come: a reply still pending is
// a partial success, a timed-out one a timeout, any other a data error.
DWORD moduleStatusOfFailedReply(DWORD replyStatus);

class ReplyImpl : public Reply {
public:
    // The deadline is fixed now: the clock's interrupt time + timeout + 1000. Without a clock,
    // the system's.
    ReplyImpl(ReplyFuture future, ULONGLONG timeoutMilliseconds,
              std::shared_ptr<Ambertide::Clock> clock = nullptr);

    DWORD getStatus() const override { return status_; }
    std::shared_ptr<Message> getMessage() const override;
    DWORD wait() override;
    DWORD waitFor(ULONGLONG milliseconds) override;

    ULONGLONG getDeadline() const { return deadline_; }

private:
    DWORD getReplyMessage();
    DWORD takeValue();

    DWORD status_ = REPLY_STATUS_PENDING;
    std::shared_ptr<Message> message_;
    ReplyFuture future_;
    ULONGLONG deadline_ = 0;
    std::shared_ptr<Ambertide::Clock> clock_;
};

}  // namespace Ostrand

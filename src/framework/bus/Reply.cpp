/*
 * Settles a bus request's outcome. The reply fixes its deadline when made, waits on the request's
 * future through the clock and reads the value or failure once. It keeps the resulting status,
 * which later calls return without waiting again. makeReplyFailure and takeValue are a pair: the
 * condition stored in the promise becomes a timed-out or no-reply status here.
 */
#include "framework/bus/Reply.h"

#include <limits>
#include <system_error>

#include "diagnostics/ETWLogging.h"
#include "framework/ModuleStatus.h"

namespace Ostrand {

DWORD moduleStatusOfFailedReply(DWORD replyStatus) {
    // REPLY_STATUS_RECEIVED and REPLY_STATUS_NO_REPLY both fall to the default and give a data
    // error.
    switch (replyStatus) {
        case REPLY_STATUS_PENDING:
            return MODULE_STATUS_PARTIAL_SUCCESS;
        case REPLY_STATUS_TIMED_OUT:
            return MODULE_STATUS_TIMEOUT;
        default:
            return MODULE_STATUS_DATA_ERROR;
    }
}

std::exception_ptr makeReplyFailure(DWORD busStatus) {
    // A std::future_error cannot carry a generic error code here, so the failure travels as a
    // std::system_error with the same generic conditions.
    const auto condition = busStatus == MODULE_STATUS_TIMEOUT ? std::errc::operation_canceled
                                                              : std::errc::no_message_available;
    return std::make_exception_ptr(std::system_error(std::make_error_code(condition)));
}

ReplyImpl::ReplyImpl(ReplyFuture future, ULONGLONG timeoutMilliseconds,
                     std::shared_ptr<Ambertide::Clock> clock)
    : future_(std::move(future)), clock_(clock ? std::move(clock) : Ambertide::SystemClock()) {
    // A deadline past the end of the clock's range stays at its end instead of wrapping round.
    constexpr ULONGLONG kMax = std::numeric_limits<ULONGLONG>::max();
    constexpr ULONGLONG kGrace = 1000;
    const ULONGLONG now = clock_->InterruptTime();
    deadline_ =
        timeoutMilliseconds > kMax - kGrace - now ? kMax : now + timeoutMilliseconds + kGrace;
}

std::shared_ptr<Message> ReplyImpl::getMessage() const {
    return status_ == REPLY_STATUS_RECEIVED ? message_ : nullptr;
}

DWORD ReplyImpl::wait() {
    if (status_ == REPLY_STATUS_PENDING) {
        status_ = getReplyMessage();
    }
    return status_;
}

DWORD ReplyImpl::waitFor(ULONGLONG milliseconds) {
    // A settled reply keeps its status; its future has been used up.
    if (status_ != REPLY_STATUS_PENDING) {
        return status_;
    }
    if (!future_.valid()) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::ReplyImpl::waitFor",
                u"Reply future is in an invalid state. Returning.");
        status_ = REPLY_STATUS_NO_REPLY;
        return status_;
    }
    if (!clock_->WaitForFuture(future_, milliseconds)) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::ReplyImpl::waitFor",
                u"Reply waitFor timed out. Returning.");
        // The status stays pending and the future unread, so a later wait or waitFor can still
        // take the value.
        return status_;
    }
    status_ = getReplyMessage();
    return status_;
}

DWORD ReplyImpl::getReplyMessage() {
    if (!future_.valid()) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::ReplyImpl::getReplyMessage",
                u"Reply future is in an invalid state. Returning.");
        return REPLY_STATUS_NO_REPLY;
    }
    // A zero-length wait first finds a value that is already there. After that, each wait is for
    // the time left, and the loop covers a wait that returns early. Example: with a deadline of
    // 9000, at 8000 it waits 1000; at 9001 it gives up; at exactly 9000 it waits zero once more.
    bool ready = clock_->WaitForFuture(future_, 0);
    while (!ready) {
        const ULONGLONG now = clock_->InterruptTime();
        if (now > deadline_) {
            ZEL_LOG(ETWLogging::LevelError, u"Ostrand::ReplyImpl::getReplyMessage",
                    u"Reply future did not get fulfilled on time. Returning.");
            return REPLY_STATUS_TIMED_OUT;
        }
        ready = clock_->WaitForFuture(future_, deadline_ - now);
    }
    return takeValue();
}

DWORD ReplyImpl::takeValue() {
    try {
        // get can be called only once. Setting status_ keeps later calls from reaching the used-up
        // future, and a null message counts as no reply.
        message_ = future_.get();
        return message_ ? REPLY_STATUS_RECEIVED : REPLY_STATUS_NO_REPLY;
    } catch (const std::system_error& e) {
        return e.code() == std::errc::operation_canceled ? REPLY_STATUS_TIMED_OUT
                                                         : REPLY_STATUS_NO_REPLY;
    } catch (...) {
        // A broken promise (the client went away) and anything else: no reply.
        return REPLY_STATUS_NO_REPLY;
    }
}

}  // namespace Ostrand

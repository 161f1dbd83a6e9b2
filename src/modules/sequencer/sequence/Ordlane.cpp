/*
 * Runs the sequencer thread. It waits on the host for a handed-over request, executes it, and then
 * completes it, reschedules it, or retries it after an alert-manager refusal before going idle
 * again. Stop sets the stop flag and wakes both the host wait and any retry wait. The thread then
 * aborts whatever request is still hosted and exits. Start and Join are serialized by joinLock_.
 * The retry wait shares retryWaiting_ and retryWoken_ with wakeRetry and Stop under retryLock_.
 */
#include "modules/sequencer/sequence/Ordlane.h"

#include <string>

#include "diagnostics/exception/AutoCOMController.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "framework/bus/MessageBusClient.h"
#include "modules/sequencer/sequence/CMsgRequestHost.h"
#include "modules/sequencer/web/CZelWebRequest.h"

namespace Messaging {

using ETWLogging::LevelInformation;
using ETWLogging::LevelWarning;

namespace {

constexpr uint32_t kDone = ERROR_SUCCESS;
constexpr uint32_t kReschedule = CZelWebRequest::kReschedule;

// Only these codes earn a wait and a re-execution; any other failure drops the request.
bool IsAlertManagerRefusal(uint32_t code) {
    return code == CZelWebRequest::kNoInstanceId || code == CZelWebRequest::kNotQueued ||
           code == CZelWebRequest::kAlertManagerBusy;
}

}  // namespace

// A null host or clock is replaced by a new CMsgRequestHost or the system clock.
Ordlane::Ordlane(std::shared_ptr<IMsgRequestHost> host, std::shared_ptr<Ambertide::Clock> clock)
    : host_(host ? std::move(host) : std::make_shared<CMsgRequestHost>()),
      clock_(clock ? std::move(clock) : Ambertide::SystemClock()),
      retryEvent_(clock_->CreateEvent()) {}

Ordlane::~Ordlane() {
    if (thread_.joinable()) {
        Stop();
        Join();
    }
}

// Joining from the sequencer thread itself would make std::thread::join throw, so that case is
// skipped.
void Ordlane::Join() {
    std::lock_guard lock(joinLock_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void Ordlane::Start() {
    std::lock_guard lock(joinLock_);
    // A second Start while the thread is joinable does nothing.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Sequence(); });
    }
}

void Ordlane::Stop() {
    idle_ = false;
    // The flag is set before the host is woken, so the woken wait already sees the stop.
    stopRequested_ = true;
    host_->wake();
    // A retry wait (up to the request's alert-manager delay) ends too, so the thread ends now
    // instead of after the delay.
    {
        std::lock_guard lock(retryLock_);
        if (retryWaiting_ && retryEvent_) {
            // Only the event is set, not retryWoken_, so the wait ends through its stopRequested_
            // check.
            retryEvent_->Set();
        }
    }
    ZEL_LOG(LevelInformation, u"Messaging::Ordlane::Stop", u"Stop the sequencer");
}

void Ordlane::ResetSequence() {
    ZEL_LOG(LevelInformation, u"Messaging::Ordlane::ResetSequence",
            u"Sequencer resets to accept request");
    idle_ = true;
}

// Has no effect unless a retry wait is in progress; a wake between waits is not kept for the next
// one.
void Ordlane::wakeRetry() {
    std::lock_guard lock(retryLock_);
    if (retryWaiting_ && retryEvent_) {
        retryWoken_ = true;
        retryEvent_->Set();
    }
}

std::unique_ptr<Ostrand::MessageBus> Ordlane::getMessageBusClient() {
    return Ostrand::MessageBusClient::getInstance();
}

// Returns true only when wakeRetry ended the wait. It returns false at the deadline or on a stop,
// e.g. tick 10000 with delay 300000 waits until 310000.
bool Ordlane::WaitForRetry(uint32_t delay) {
    const ULONGLONG deadline = clock_->TickCount() + delay;
    {
        std::lock_guard lock(retryLock_);
        retryWaiting_ = true;
        retryWoken_ = false;
    }
    bool woken = false;
    for (;;) {
        {
            std::lock_guard lock(retryLock_);
            // The flags are checked under the lock before each wait, so a wake that lands after
            // the reset at the top is still seen.
            if (retryWoken_ || stopRequested_) {
                woken = retryWoken_;
                break;
            }
        }
        // A set event without the flag is one left from an earlier wait: wait again.
        if (!retryEvent_ || !clock_->WaitUntil(*retryEvent_, deadline)) {
            break;
        }
    }
    std::lock_guard lock(retryLock_);
    retryWaiting_ = false;
    return woken || retryWoken_;
}

// `attempt` counts the failures handled so far. With a max count of 1, the first refusal is
// retried (0 < 1) and the second is dropped (1 < 1 fails). It returns true when the request should
// run again, and false after it was dropped and the sequencer reset.
bool Ordlane::CanRetry(uint32_t code, int32_t& attempt) {
    constexpr char16_t kFunction[] = u"Messaging::Ordlane::CanRetry";
    bool allowed = false;
    uint32_t delay = 0;
    if (IMsgRequest* request = host_->getRequest()) {
        allowed = attempt < static_cast<int32_t>(request->getAmretryMaxCount());
        delay = request->getAmretryDelay();
        ++attempt;
    }
    if (allowed && IsAlertManagerRefusal(code)) {
        ZEL_LOG(LevelInformation, kFunction, u"Request need to be retried");
        const bool woken = WaitForRetry(delay);
        if (stopRequested_) {
            // Sequence sees the stop and aborts the request instead of executing it again.
            ZEL_LOG(LevelInformation, kFunction, u"Retry wait ended by a stop");
        } else if (woken) {
            ZEL_LOG(LevelInformation, kFunction, u"Retrying the request attempt %d", attempt);
        } else {
            ZEL_LOG(LevelInformation, kFunction, u"Retry timed out");
        }
        // Returns true even after a timeout or a stop; Sequence checks stopRequested_ itself.
        return true;
    }
    if (allowed) {
        ZEL_LOG(LevelInformation, kFunction,
                u"No need to retry, publish failed with %d release request", code);
    } else {
        ZEL_LOG(LevelInformation, kFunction,
                u"Max retry reached. publish failed with %d release request, attempt %d", code,
                attempt);
    }
    // Example text: "attempt: 2 errorcode: 5".
    const std::u16string text = u"attempt: " + helper::ToWString(std::to_string(attempt)) +
                                u" errorcode: " + helper::ToWString(std::to_string(code));
    host_->onPublishFailed(text);
    ResetSequence();
    return false;
}

void Ordlane::Sequence() {
    constexpr char16_t kFunction[] = u"Messaging::Ordlane::Sequence";
    // Each web request makes a service-platform client on this thread.
    AutoCOMController com;
    idle_ = true;
    while (!stopRequested_) {
        ZEL_LOG(LevelInformation, kFunction, u"Sequencer waiting for request");
        host_->waitForRequest();
        ZEL_LOG(LevelInformation, kFunction, u"Sequencer is awake");
        if (stopRequested_) {
            ZEL_LOG(LevelInformation, kFunction, u"Received stop sequencer call abort");
            host_->onAbortRequest();
            break;
        }
        idle_ = false;
        ZEL_LOG(LevelInformation, kFunction, u"Sequencer is not idle processing a request");
        IMsgRequest* request = host_->getRequest();
        if (request == nullptr) {
            // An empty slot loops back to the stop check and a new wait.
            continue;
        }
        int32_t attempt = 0;
        for (;;) {
            // The same hosted pointer is executed again after a retry, since CanRetry returning
            // true disposed of nothing.
            const uint32_t code = request->execute();
            if (code == kReschedule) {
                ZEL_LOG(LevelInformation, kFunction, u"Rescheduling request with error %d", code);
                host_->RescheduleRequest();
                ResetSequence();
                break;
            }
            if (code == kDone) {
                ZEL_LOG(LevelInformation, kFunction, u"Request executed with success");
                host_->completeRequest();
                ResetSequence();
                break;
            }
            ZEL_LOG(LevelWarning, kFunction, u"Failed to publish message. do retry %d", code);
            if (!CanRetry(code, attempt)) {
                break;
            }
            if (stopRequested_) {
                // Stopped during the retry wait: the request is aborted below, not executed.
                ZEL_LOG(LevelInformation, kFunction, u"Received stop sequencer call abort");
                // The outer loop then ends on the stop flag, and the final onAbortRequest aborts
                // the still-hosted request.
                break;
            }
        }
    }
    // A stop seen before the first wait still aborts a request handed over meanwhile.
    host_->onAbortRequest();
    ZEL_LOG(LevelInformation, kFunction, u"Exiting from sequencer");
}

}  // namespace Messaging

// The sequencer: one thread that executes one show request at a time. The dispatch thread puts
// a request into the request host; the sequencer wakes, marks itself busy, executes it and, by
// the result, completes it (0), reschedules it (449), retries it after the alert manager's delay
// (1237, 71, 1201, up to the request's limit) or drops it; then it is idle again. Its idle flag
// is what the sequencer-state query reports and what the dispatch thread checks before the next
// hand-over, so at most one request is in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/time/Clock.h"
#include "framework/bus/MessageBus.h"
#include "modules/sequencer/dispatch/IMsgRequestHost.h"

namespace Messaging {

class IOrdlane {
public:
    // Waits for the thread to end when it runs.
    virtual ~IOrdlane() = default;
    // Starts the thread; once.
    virtual void Start() = 0;
    virtual bool isIdle() = 0;
    // Asks the thread to end; it finishes a request it executes first. A stop during an
    // alert-manager retry wait ends the wait at once, and the held request is aborted instead
    // of executed again.
    virtual void Stop() = 0;
    // Whether to execute the held request again after `code`; counts the attempt. Without a
    // retry the request is dropped and the sequencer is idle again.
    virtual bool CanRetry(uint32_t code, int32_t& attempt) = 0;
    // The sequencer counts as idle again.
    virtual void ResetSequence() = 0;
    // Ends a running alert-manager retry wait early; a wake while none runs is not kept.
    virtual void wakeRetry() = 0;
    virtual std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() = 0;
    virtual void Sequence() = 0;
    // After Stop: waits for the thread to end (the request it executes finished, rescheduled or
    // aborted); at once when it does not run. Not from the thread itself.
    virtual void Join() = 0;
};

class Ordlane : public IOrdlane {
public:
    // Without a host the sequencer makes its own; without a clock it uses the system's.
    explicit Ordlane(std::shared_ptr<IMsgRequestHost> host = nullptr,
                     std::shared_ptr<Ambertide::Clock> clock = nullptr);
    // Stops the thread (a failed module start leaves it running) and waits for it.
    ~Ordlane() override;
    Ordlane(const Ordlane&) = delete;
    Ordlane& operator=(const Ordlane&) = delete;

    void Start() override;
    bool isIdle() override { return idle_.load(); }
    void Stop() override;
    bool CanRetry(uint32_t code, int32_t& attempt) override;
    void ResetSequence() override;
    void wakeRetry() override;
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override;
    void Sequence() override;
    void Join() override;

    const std::shared_ptr<IMsgRequestHost>& host() const { return host_; }

private:
    // Waits until the delay has passed, wakeRetry is given during the wait or a stop is asked
    // for; true when woken by wakeRetry.
    bool WaitForRetry(uint32_t delay);

    std::mutex joinLock_;  // orders Start against Join
    std::thread thread_;
    std::atomic<bool> idle_{false};
    std::atomic<bool> stopRequested_{false};
    std::shared_ptr<IMsgRequestHost> host_;
    std::shared_ptr<Ambertide::Clock> clock_;
    std::mutex retryLock_;
    std::unique_ptr<Ambertide::ClockEvent> retryEvent_;
    bool retryWaiting_ = false;
    bool retryWoken_ = false;
};

}  // namespace Messaging

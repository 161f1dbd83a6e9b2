/*
 * Implements the dispatch queue and its worker thread. Enqueue adds requests, dropping flagged
 * duplicates, and signals the event. ThreadProc sleeps until the soonest due time or a signal,
 * then runs Iterate: it purges expired requests, checks the alert manager, the gate and the
 * network, and hands the first due, ready request to the host. Shutdown clears running_ and
 * signals, so the thread leaves its loop and aborts what is queued. Bus messages go through the
 * virtual getMessageBusClient and createMessage.
 */
#include "modules/sequencer/dispatch/CMsgRequestDispatchThread.h"

#include <atomic>
#include <vector>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "framework/bus/MessageBusClient.h"
#include "messaging/json/MessageNames.h"

namespace {

using ETWLogging::LevelInformation;

constexpr char16_t kSender[] = u"zelSequencer";
// Sentinel for no due time seen: if getWaitTime's minimum is still this value, the thread waits
// kEmptyWait instead.
constexpr uint64_t kNoDue = 4294967295u;

}  // namespace

CMsgRequestDispatchThread::CMsgRequestDispatchThread(IWaitableEvent& event,
                                                     IUserEnvironmentDetector& detector,
                                                     std::shared_ptr<Ambertide::Clock> clock)
    : event_(event), detector_(detector), clock_(std::move(clock)) {}

CMsgRequestDispatchThread::~CMsgRequestDispatchThread() {
    Shutdown();
    // A stopped queue can still hold requests: one the sequencer rescheduled after the stop,
    // or one queued before a start that never came. They leave with their report, as the
    // thread's own end aborts what it finds.
    AbortQueued();
}

bool CMsgRequestDispatchThread::Start() {
    std::lock_guard run(runLock_);
    // A joined thread is no longer joinable, so Start works again after Shutdown.
    if (running_ || thread_.joinable()) {
        return false;
    }
    // Running before the thread runs, so a Shutdown right after Start still ends it.
    running_ = true;
    try {
        // std::thread throws std::system_error when no thread can be made; running_ is rolled back
        // so the object reads as stopped.
        thread_ = std::thread([this] { ThreadProc(); });
    } catch (const std::system_error&) {
        running_ = false;
        return false;
    }
    return true;
}

void CMsgRequestDispatchThread::Shutdown() {
    std::lock_guard run(runLock_);
    // Never started, or already joined: a second Shutdown, such as the destructor's after stop(),
    // returns here.
    if (!thread_.joinable()) {
        return;
    }
    {
        // ThreadProc reads running_ under queueLock_, so it is written under the same lock.
        std::lock_guard queue(queueLock_);
        running_ = false;
    }
    ZEL_LOG(LevelInformation, u"CMsgRequestDispatchThread::Shutdown", u"Signal: shutdown");
    event_.Signal(u"");
    thread_.join();
}

void CMsgRequestDispatchThread::setRequestHost(std::shared_ptr<Messaging::IMsgRequestHost> host) {
    std::lock_guard lock(hostLock_);
    host_ = std::move(host);
}

void CMsgRequestDispatchThread::Enqueue(RequestPtr request) {
    constexpr char16_t kFunction[] = u"CMsgRequestDispatchThread::Enqueue";
    if (!request) {
        return;
    }
    {
        std::lock_guard lock(queueLock_);
        // Only requests that ask for it are checked, using the request's operator== against every
        // queued one.
        if (!request->getIgnoreOnDuplicate() || !hasDuplicate(*request)) {
            queue_.push_back(std::move(request));
        }
    }
    // A moved-from unique_ptr is null, so request is still set only when it was not queued. It is
    // released before onDropDuplicateRequest so this function does not destroy it.
    if (request) {
        ZEL_LOG(LevelInformation, kFunction, u"Request ignored as duplicate found");
        request.release()->onDropDuplicateRequest();
        return;
    }
    ZEL_LOG(LevelInformation, kFunction, u"Signal: Request queued");
    event_.Signal(u"");
}

bool CMsgRequestDispatchThread::hasDuplicate(const IMsgRequest& request) const {
    for (const auto& queued : queue_) {
        if (*queued == request) {
            return true;
        }
    }
    return false;
}

size_t CMsgRequestDispatchThread::QueueSize() {
    std::lock_guard lock(queueLock_);
    return queue_.size();
}

DWORD CMsgRequestDispatchThread::getWaitTime() {
    std::lock_guard lock(queueLock_);
    // Example: queued requests due in 3000 and 800 ms give a wait of 800, and an empty queue
    // leaves kNoDue and gives kEmptyWait (60000).
    uint64_t shortest = kNoDue;
    for (const auto& request : queue_) {
        const uint64_t toDue = request->getTimeToDue();
        if (toDue < shortest) {
            shortest = toDue;
        }
    }
    return shortest == kNoDue ? kEmptyWait : DWORD(shortest);
}

void CMsgRequestDispatchThread::purgeExpired() {
    // Expired requests are moved out under the lock, and their onTimeout callbacks run after it is
    // released, so Enqueue never blocks behind them.
    std::vector<RequestPtr> expired;
    {
        std::lock_guard lock(queueLock_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if ((*it)->isExpired()) {
                expired.push_back(std::move(*it));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& request : expired) {
        request.release()->onTimeout();
    }
}

bool CMsgRequestDispatchThread::Iterate(const std::u16string& eventName) {
    constexpr char16_t kFunction[] = u"CMsgRequestDispatchThread::Iterate";
    purgeExpired();
    {
        std::lock_guard lock(queueLock_);
        // Only this empty-after-purge case returns false, which is what lets ThreadProc count idle
        // wakes toward unload.
        if (queue_.empty()) {
            return false;
        }
    }
    // A busy channel or no network still returns true, which keeps the unload countdown reset
    // while requests wait.
    if (!isDispatchChannelIdle()) {
        return true;
    }
    const uint32_t environment =
        detector_.GetEnvironmentState(IUserEnvironmentDetector::kDispatchMask);
    if ((environment & IUserEnvironmentDetector::kNetworkConnected) == 0) {
        ZEL_LOG(LevelInformation, kFunction, u"Internet is not connected");
        return true;
    }
    RequestPtr picked;
    {
        std::lock_guard lock(queueLock_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            IMsgRequest& request = **it;
            // Each request scanned, up to and including the pick, gets the current environment and
            // a blank event name, and those after the pick are left as they were. DispatchRequest
            // then sets the real name on the pick.
            request.setEventName(u"");
            request.setEnvironment(environment);
            if (!request.isDue()) {
                continue;
            }
            if (request.getWaitForEnv()) {
                ZEL_LOG(LevelInformation, kFunction, u"Perform environment checks");
                if (!request.isEnvironmentReady()) {
                    ZEL_LOG(LevelInformation, kFunction,
                            u"Environment is not ready to process the request");
                    continue;
                }
            }
            // The first due, environment-ready request wins; breaking right after the erase keeps
            // the invalidated iterator unused.
            picked = std::move(*it);
            queue_.erase(it);
            break;
        }
    }
    if (picked && !DispatchRequest(picked, eventName)) {
        // The host did not take it: it stays first in the queue for the next pass.
        std::lock_guard lock(queueLock_);
        // push_front keeps its place ahead of requests queued meanwhile.
        queue_.push_front(std::move(picked));
    }
    return true;
}

bool CMsgRequestDispatchThread::DispatchRequest(RequestPtr& request,
                                                const std::u16string& eventName) {
    ZEL_LOG(LevelInformation, u"CMsgRequestDispatchThread::DispatchRequest",
            u"Request is dispatched to sequencer with event %s", eventName);
    request->setEventName(eventName);
    std::shared_ptr<Messaging::IMsgRequestHost> host;
    {
        std::lock_guard lock(hostLock_);
        // The host is copied under hostLock_ and SetRequest runs without it, so setRequestHost
        // never waits behind a hand-over.
        host = host_;
    }
    return host && host->SetRequest(request);
}

bool CMsgRequestDispatchThread::isDispatchChannelIdle() {
    constexpr char16_t kFunction[] = u"CMsgRequestDispatchThread::isDispatchChannelIdle";
    if (!detector_.isAMIdle()) {
        ZEL_LOG(LevelInformation, kFunction, u"Alert Manager is not idle");
        return false;
    }
    if (detector_.isGateIdle()) {
        return true;
    }
    ZEL_LOG(LevelInformation, kFunction, u"Gate keeper is not idle");
    // The alert manager is idle but the gate is busy, so the idle queue status is published before
    // reporting not idle.
    SignalGateKeeper();
    return false;
}

void CMsgRequestDispatchThread::ThreadProc() {
    constexpr char16_t kFunction[] = u"CMsgRequestDispatchThread::ThreadProc";
    // Example: five wakes in a row with an empty queue and an idle gate take countdown from 5 to
    // 0, which posts the unload once. Later idle wakes take it below zero, so no second unload is
    // posted until a busy wake resets it to 5.
    int countdown = kIdleWakesBeforeUnload;
    for (;;) {
        const DWORD wait = getWaitTime();
        ZEL_LOG(LevelInformation, kFunction, u"CMsgRequestDispatchThread going to wait for %u ms",
                wait);
        event_.Wait(wait);
        const std::u16string name = event_.GetEventName();
        ZEL_LOG(LevelInformation, kFunction, u"CMsgRequestDispatchThread awake. Event: %s", name);
        {
            std::lock_guard lock(queueLock_);
            // Checked after each wake and before any work, so Shutdown's signal ends the loop
            // instead of running another pass.
            if (!running_) {
                break;
            }
        }
        if (name == u"viewer_closed") {
            // After viewer_closed the thread pauses; if the channel is still not idle, it skips
            // this wake entirely and leaves countdown untouched.
            clock_->Sleep(kViewerClosedPause);
            if (!isDispatchChannelIdle()) {
                continue;
            }
        }
        if (Iterate(name)) {
            countdown = kIdleWakesBeforeUnload;
        } else if (detector_.isGateIdle()) {
            if (--countdown == 0) {
                PostModuleUnloadMessage();
            }
        } else {
            countdown = kIdleWakesBeforeUnload;
        }
    }
    ZEL_LOG(LevelInformation, kFunction, u"Exiting from the thread.");
    AbortQueued();
    ZEL_LOG(LevelInformation, kFunction, u"Exit from CMsgRequestDispatchThread");
}

void CMsgRequestDispatchThread::AbortQueued() {
    std::list<RequestPtr> left;
    {
        std::lock_guard lock(queueLock_);
        // The swap takes the whole queue in one step, so requests queued during the callbacks stay
        // for a later abort.
        left.swap(queue_);
    }
    for (auto& request : left) {
        request.release()->onAbort();
    }
}

bool CMsgRequestDispatchThread::Publish(const std::u16string& name) {
    constexpr char16_t kFunction[] = u"CMsgRequestDispatchThread::Publish";
    // Each publish fetches a fresh client; either failure is reported and returns false without
    // publishing.
    std::unique_ptr<Ostrand::MessageBus> client = getMessageBusClient();
    if (!client) {
        LogException(u"CMsgRequestDispatchThread", kFunction, __LINE__, u"12000008", u"Error",
                     u"Error getting message bus client interface");
        return false;
    }
    auto message = createMessage(name, kSender, u"");
    if (!message) {
        LogException(u"CMsgRequestDispatchThread", kFunction, __LINE__, u"12000008", u"Error",
                     u"Error creating message %s", name);
        return false;
    }
    client->publish(message);
    return true;
}

void CMsgRequestDispatchThread::SignalGateKeeper() {
    if (Publish(u"AlertManager.ActiveSession.QueueStatus.Idle")) {
        ZEL_LOG(LevelInformation, u"CMsgRequestDispatchThread::SignalGateKeeper",
                u"Signaled gate keeper");
    }
}

void CMsgRequestDispatchThread::PostModuleUnloadMessage() {
    Publish(Messaging::MessageName::kSequencerUnload);
}

std::unique_ptr<Ostrand::MessageBus> CMsgRequestDispatchThread::getMessageBusClient() {
    return Ostrand::MessageBusClient::getInstance();
}

std::shared_ptr<Ostrand::Message> CMsgRequestDispatchThread::createMessage(
    const std::u16string& name, const std::u16string& sender, const std::u16string& payload) {
    return Ostrand::Message::create(name, sender, payload);
}

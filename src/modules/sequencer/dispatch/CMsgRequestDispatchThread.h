// The queue of show requests and the thread that hands them, one at a time, to the sequencer's
// request host when the alert manager and the sequencer are idle, the network is up and the
// request's own environment allows it. The thread sleeps on the dispatch event until a request
// is queued, an environment notification arrives or the earliest due time comes; it also wakes
// a sequencer waiting for the alert manager, and asks for the module's unload after five idle
// wakes in a row.
//
// The queue lock is held only to purge, to pick and to take the pick off: the detector's bus
// requests and the hand-over run without it, so queueing (and the show request's reply) never
// waits behind them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/time/Clock.h"
#include "framework/bus/Message.h"
#include "framework/bus/MessageBus.h"
#include "modules/sequencer/dispatch/CWaitableEvent.h"
#include "modules/sequencer/dispatch/IMsgRequestHost.h"
#include "modules/sequencer/environment/IUserEnvironmentDetector.h"
#include "modules/sequencer/request/IMsgRequest.h"

class CMsgRequestDispatchThread : public IMsgRequestQueue {
public:
    static constexpr DWORD kEmptyWait = 60000;
    static constexpr DWORD kViewerClosedPause = 5000;
    static constexpr int kIdleWakesBeforeUnload = 5;

    CMsgRequestDispatchThread(IWaitableEvent& event, IUserEnvironmentDetector& detector,
                              std::shared_ptr<Ambertide::Clock> clock = Ambertide::SystemClock());
    // Ends the thread, then aborts what the queue still holds.
    ~CMsgRequestDispatchThread() override;
    CMsgRequestDispatchThread(const CMsgRequestDispatchThread&) = delete;
    CMsgRequestDispatchThread& operator=(const CMsgRequestDispatchThread&) = delete;

    // Starts the thread; false when it runs already or cannot be started.
    bool Start();
    void Enqueue(RequestPtr request) override;
    void setRequestHost(std::shared_ptr<Messaging::IMsgRequestHost> host);
    // Ends the thread and waits for it; the requests still queued are aborted.
    void Shutdown();
    // Takes every request off the queue and aborts it (reported, destroyed): what a stopped
    // queue still holds.
    void AbortQueued();
    bool isDispatchChannelIdle();
    DWORD getWaitTime();
    // Hands the request to the host; false (the request stays with the caller) when there is
    // no host or it does not take it.
    bool DispatchRequest(RequestPtr& request, const std::u16string& eventName);
    // One pass over the queue; true when it held requests.
    bool Iterate(const std::u16string& eventName);
    size_t QueueSize();

    virtual std::unique_ptr<Ostrand::MessageBus> getMessageBusClient();
    virtual std::shared_ptr<Ostrand::Message> createMessage(const std::u16string& name,
                                                            const std::u16string& sender,
                                                            const std::u16string& payload);

private:
    void ThreadProc();
    // Called with the queue lock held.
    bool hasDuplicate(const IMsgRequest& request) const;
    void purgeExpired();
    void SignalGateKeeper();
    void PostModuleUnloadMessage();
    bool Publish(const std::u16string& name);

    IWaitableEvent& event_;
    IUserEnvironmentDetector& detector_;
    std::shared_ptr<Ambertide::Clock> clock_;
    std::mutex hostLock_;
    std::shared_ptr<Messaging::IMsgRequestHost> host_;
    std::mutex queueLock_;
    std::list<RequestPtr> queue_;
    std::mutex runLock_;  // orders Start against Shutdown
    bool running_ = false;
    std::thread thread_;
};

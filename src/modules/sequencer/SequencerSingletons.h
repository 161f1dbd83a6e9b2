// The sequencer's module-wide objects, one set per loaded library and shared by every caller in
// it: the dispatch event, the environment detector and monitor, the dispatch thread, and the
// services every show request reaches (clock, queue, web-request factory).
//
// start(host) starts the monitor and the dispatch thread with the host; stop() ends the
// dispatch thread (its queue aborted), drops the monitor's subscriptions and clears "started",
// so a later start(host) runs everything again with the new host. A request queued after the
// stop (a sequencer still executing it rescheduled it) is aborted with its report by
// abortQueued(), which the module's stop calls once its sequencer has ended: the report goes
// out while the module still runs, never while the library unloads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "foundation/time/Clock.h"
#include "modules/sequencer/dispatch/CMsgRequestDispatchThread.h"
#include "modules/sequencer/dispatch/CWaitableEvent.h"
#include "modules/sequencer/dispatch/IMsgRequestHost.h"
#include "modules/sequencer/environment/CUserEnvironmentMonitor.h"
#include "modules/sequencer/environment/IUserEnvironmentDetector.h"
#include "modules/sequencer/request/RequestServices.h"

class SequencerSingletons {
public:
    // What the set is built from; empty members make the real ones.
    struct Parts {
        std::shared_ptr<Ambertide::Clock> clock;
        std::unique_ptr<IUserEnvironmentDetector> detector;
        std::function<std::unique_ptr<CUserEnvironmentMonitor>(IWaitableEvent&,
                                                               IUserEnvironmentDetector&)>
            makeMonitor;
        std::function<std::unique_ptr<CMsgRequestDispatchThread>(
            IWaitableEvent&, IUserEnvironmentDetector&, std::shared_ptr<Ambertide::Clock>)>
            makeDispatchThread;
    };

    explicit SequencerSingletons(Parts parts = {});
    ~SequencerSingletons();
    SequencerSingletons(const SequencerSingletons&) = delete;
    SequencerSingletons& operator=(const SequencerSingletons&) = delete;

    // The library's set, made on first use.
    static SequencerSingletons& Instance();

    // True when started (at once when it already was): the event made, the monitor subscribed,
    // the host given to the dispatch thread and the thread running.
    bool start(std::shared_ptr<Messaging::IMsgRequestHost> host);
    void stop();
    // Aborts, with their reports, the requests the stopped queue still holds.
    void abortQueued();
    bool started();

    IWaitableEvent& dispatchEvent() { return *event_; }
    IUserEnvironmentDetector& detector() { return *detector_; }
    CUserEnvironmentMonitor& monitor() { return *monitor_; }
    CMsgRequestDispatchThread& dispatchThread() { return *dispatch_; }

    // The services of requests made from now on.
    std::shared_ptr<const RequestServices> requestServices();
    void setWebRequestFactory(
        std::function<std::unique_ptr<Messaging::IZelWebRequest>(IMsgRequest&)> factory);

private:
    std::mutex lock_;
    bool started_ = false;
    std::shared_ptr<Ambertide::Clock> clock_;
    std::unique_ptr<CWaitableEvent> event_;
    std::unique_ptr<IUserEnvironmentDetector> detector_;
    std::unique_ptr<CUserEnvironmentMonitor> monitor_;
    std::unique_ptr<CMsgRequestDispatchThread> dispatch_;
    std::shared_ptr<const RequestServices> services_;
};

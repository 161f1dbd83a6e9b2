/*
 * Builds and owns the sequencer's shared objects from a Parts bundle, using the real clock,
 * detector, monitor or dispatch thread for each empty member. All of them share one event and one
 * detector, and the request-services snapshot points at the dispatch thread as its queue. start()
 * and stop() run under one mutex, and stop() can be followed by another start().
 */
#include "modules/sequencer/SequencerSingletons.h"

#include "modules/sequencer/environment/CUserEnvironmentDetector.h"

SequencerSingletons::SequencerSingletons(Parts parts)
    : clock_(parts.clock ? parts.clock : Ambertide::SystemClock()),
      event_(std::make_unique<CWaitableEvent>(clock_)),
      detector_(parts.detector ? std::move(parts.detector)
                               : std::make_unique<CUserEnvironmentDetector>()) {
    // These are built in the body, not the initializer list, because both take *event_ and
    // *detector_, which exist only once those members are initialized.
    monitor_ = parts.makeMonitor ? parts.makeMonitor(*event_, *detector_)
                                 : std::make_unique<CUserEnvironmentMonitor>(*event_, *detector_);
    dispatch_ = parts.makeDispatchThread
                    ? parts.makeDispatchThread(*event_, *detector_, clock_)
                    : std::make_unique<CMsgRequestDispatchThread>(*event_, *detector_, clock_);
    // createWebRequest stays empty until setWebRequestFactory installs one.
    auto services = std::make_shared<RequestServices>();
    services->clock = clock_;
    services->queue = dispatch_.get();
    services_ = std::move(services);
}

SequencerSingletons::~SequencerSingletons() {
    // The thread first, then the monitor's subscriptions, then the event they use.
    dispatch_.reset();
    monitor_.reset();
}

SequencerSingletons& SequencerSingletons::Instance() {
    static SequencerSingletons instance;
    return instance;
}

bool SequencerSingletons::start(std::shared_ptr<Messaging::IMsgRequestHost> host) {
    std::lock_guard lock(lock_);
    if (started_) {
        return true;
    }
    // On failure started_ stays false and no host is handed over, so a later call tries again;
    // Init keeps an event that an earlier start made.
    if (!event_->Init() || !monitor_->Start()) {
        return false;
    }
    dispatch_->setRequestHost(std::move(host));
    dispatch_->Start();
    started_ = true;
    return true;
}

void SequencerSingletons::stop() {
    std::lock_guard lock(lock_);
    dispatch_->Shutdown();
    monitor_->Stop();
    dispatch_->setRequestHost(nullptr);
    started_ = false;
}

void SequencerSingletons::abortQueued() {
    dispatch_->AbortQueued();
}

bool SequencerSingletons::started() {
    std::lock_guard lock(lock_);
    return started_;
}

std::shared_ptr<const RequestServices> SequencerSingletons::requestServices() {
    std::lock_guard lock(lock_);
    return services_;
}

void SequencerSingletons::setWebRequestFactory(
    std::function<std::unique_ptr<Messaging::IZelWebRequest>(IMsgRequest&)> factory) {
    std::lock_guard lock(lock_);
    // Copy-on-write: callers already holding the old snapshot keep the old factory, and only
    // snapshots taken later see the new one.
    auto services = std::make_shared<RequestServices>(*services_);
    services->createWebRequest = std::move(factory);
    services_ = std::move(services);
}

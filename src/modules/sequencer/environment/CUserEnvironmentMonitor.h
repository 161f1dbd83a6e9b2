// Listens on the bus for the moments a waiting message may now be shown (the metro launcher
// left, the network came back, the session was unlocked, a full-screen application or the
// screen saver ended, an alert viewer closed or failed) and wakes the dispatch thread with a
// short event text for each. Only notifications from a trusted originator (root or this
// process's user, as the bus stamped it) count; others are logged and ignored.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "framework/bus/MessageBus.h"
#include "modules/sequencer/dispatch/CWaitableEvent.h"
#include "modules/sequencer/environment/IUserEnvironmentDetector.h"

class CUserEnvironmentMonitor {
public:
    CUserEnvironmentMonitor(IWaitableEvent& event, IUserEnvironmentDetector& detector);
    virtual ~CUserEnvironmentMonitor();
    CUserEnvironmentMonitor(const CUserEnvironmentMonitor&) = delete;
    CUserEnvironmentMonitor& operator=(const CUserEnvironmentMonitor&) = delete;

    // Gets a bus client and makes the seven subscriptions in order; false at the first that
    // fails (those made before it stay until Stop).
    bool Start();
    // Drops the bus client and with it every subscription.
    void Stop();

    virtual std::unique_ptr<Ostrand::MessageBus> getMessageBusClient();
    virtual std::shared_ptr<Ostrand::Message> createMessage(const std::u16string& name,
                                                            const std::u16string& sender,
                                                            const std::u16string& payload);

    virtual bool SubscribeEvent(const std::u16string& name);
    virtual bool SubscribeAlertManagerEvent(const std::u16string& pattern);
    Ostrand::ModuleStatus OnEnvironmentEvent(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus OnAlertManagerEvent(const std::shared_ptr<Ostrand::Message>& message);

    std::u16string LastSignal();
    // The module's detector, kept for the module's use; the monitor itself never asks it.
    IUserEnvironmentDetector& detector() { return detector_; }

private:
    // False, with a level-4 line, for a notification from an untrusted originator.
    bool FromTrustedOriginator(const Ostrand::Message& message, const char16_t* function);
    void SignalDispatch(const std::u16string& text, const char16_t* function);

    IWaitableEvent& event_;
    IUserEnvironmentDetector& detector_;
    std::mutex clientLock_;
    std::shared_ptr<Ostrand::MessageBus> client_;
    std::mutex signalLock_;  // handlers may run at once
    std::u16string lastSignal_;
};

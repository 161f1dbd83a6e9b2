// The main object of the Gathwick module library. The runner hosts it on its legacy track for
// one trigger: start reads the runner's command line from the module parameter "cmdLine_In",
// creates the service platform's client, reads the retry settings, picks the getter for the
// trigger, lets it fetch and route a message, and always asks to be unloaded, which ends the
// runner's wait. initialize installs the user-environment check's subscription: each check
// subscribes to its answer from the console user's new connections alone, and unsubscribes after.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "diagnostics/telemetry/TelemetryReporter.h"
#include "framework/module/BaseModule.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/params/MessagingParams.h"
#include "messaging/policy/PolicyManager.h"
#include "modules/retrieval/getters/GetterParts.h"
#include "modules/retrieval/getters/IMsgGetter.h"
#include "modules/retrieval/userenvcheck/CUserEnvCheck.h"
#include "messaging/json/MessageNames.h"

namespace Quillon::ZEL {

// What the module object is built from; empty members make the real ones.
struct GathwickParts {
    std::function<std::shared_ptr<Ostrand::MarlClientAPI>()> createMarlClient;
    std::function<std::shared_ptr<Messaging::PolicyManager>()> createPolicy;
    std::function<std::shared_ptr<AnalyticsWrapper>()> createAnalytics;
    // The getter for the parameters; unset: GetGathwickInstance over getterParts.
    std::function<std::shared_ptr<IMsgGetter>(const Messaging::MessagingParams&)> createGetter;
    GetterParts getterParts;
    // The handler of "LoggedInUserEnvironmentCheck.Done".
    std::function<LONG(const Ostrand::Message&)> onUserEnvCheckMsg;
    // Installs (or, empty, removes) the subscription the check makes per run.
    std::function<void(UserEnvStateListener)> setStateListener;
};

class GathwickImpl : public Ostrand::BaseModule {
public:
    static constexpr char16_t kParameter[] = u"cmdLine_In";
    static constexpr const char16_t* kUserEnvCheckDone =
        Messaging::MessageName::kUserEnvironmentCheckDone;

    // The real parts, bound to the process's user-environment check.
    GathwickImpl();
    explicit GathwickImpl(GathwickParts parts);
    // Removes the check's subscription and drops one still in place: the bus client may outlive
    // the object.
    ~GathwickImpl() override;

    Ostrand::ModuleStatus initialize() override;
    Ostrand::ModuleStatus start() override;
    Ostrand::ModuleStatus stop() override { return 0; }
    Ostrand::ModuleStatus uninitialize() override { return 0; }

    // The check's answer from uid's connections that join after this (one check at a time).
    Ostrand::ModuleStatus SubscribeToEvent(DWORD uid);
    void UnsubscribeFromEvent();
    bool CreateMarlClient(std::shared_ptr<Ostrand::MarlClientAPI>& client);
    bool GetRetryValues(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                        const std::u16string& applicationId, std::u16string& errorText,
                        DWORD& retryCount, DWORD& retryDelay);
    LONG OnUserEnvCheckMsg(const std::shared_ptr<Ostrand::Message>& message);

    // The distinct non-empty pieces of "cmdLine_In" in the order first seen.
    const std::vector<std::u16string>& Parameters() const { return parameters_; }
    bool HasTelemetryReporter() const { return telemetryReporter_ != nullptr; }

private:
    GathwickParts parts_;
    std::vector<std::u16string> parameters_;
    std::shared_ptr<Ostrand::TelemetryReporter> telemetryReporter_;
    std::atomic<bool> subscribed_{false};
    bool listening_ = false;
};

// The real parts of the module object (the library binds the user-environment check).
GathwickParts MakeGathwickParts();

}  // namespace Quillon::ZEL

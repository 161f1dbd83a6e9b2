// What a getter reaches outside itself, as replaceable parts: the wait between rounds, the last
// cadence status, the bus client, the per-call web objects, the user-environment report and the
// user-environment check. GetterParts::Real() fills every member but the check, which the
// module object binds to the process's check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "foundation/time/Clock.h"
#include "framework/bus/MessageBus.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/policy/PolicyManager.h"
#include "messaging/webservice/ZelWebService.h"

namespace Quillon::ZEL {

// The wait between rounds: the machine-wide abort event, and a plain sleep when it cannot be
// had. The real one never resets the event (a signal given before the wait ends it at once) and
// sleeps through the clock it is made with.
class IRetryWaiter {
public:
    virtual ~IRetryWaiter() = default;
    // 0 with the event open; 110 without one.
    virtual DWORD OpenAbortEvent(HANDLE& event) = 0;
    // WaitForSingleObject's result.
    virtual DWORD Wait(HANDLE event, DWORD milliseconds) = 0;
    virtual void Close(HANDLE event) = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
};

// Over the system's clock when none is given.
std::shared_ptr<IRetryWaiter> MakeRetryWaiter(std::shared_ptr<Ambertide::Clock> clock = nullptr);

// The objects one web request is made with, released at its end.
struct WebRequestObjects {
    std::shared_ptr<Messaging::PolicyManager> policy;
    std::shared_ptr<Messaging::ZelWebService> service;
    std::shared_ptr<AnalyticsWrapper> analytics;
};

// The user-environment report: 0 with the report object's text, else the gatherer's error.
struct UserEnvReport {
    DWORD result = 0;
    DWORD subStatus = 0;
    std::u16string json;
};

// The user-environment check of the process (see CUserEnvCheck).
struct EnvironmentCheck {
    std::function<BOOL(std::u16string& errorText, const std::function<BOOL()>& succeeded)> canRun;
    std::function<INT32()> getState;
    std::function<void(INT32)> setState;
    std::function<std::u16string(INT32)> stateText;
    std::function<void()> closeCheckEvent;
};

struct GetterParts {
    std::shared_ptr<IRetryWaiter> waiter;
    // Messaging::Utilities::GetLastCadenceCallStatus / UpdateLastCadenceCallStatus.
    std::function<DWORD(const std::u16string& applicationId, bool& status)> readCadenceStatus;
    std::function<DWORD(const std::u16string& applicationId, bool status)> writeCadenceStatus;
    // A new bus client; empty when the bus library cannot be bound.
    std::function<std::unique_ptr<Ostrand::MessageBus>()> createBus;
    // The policy read for the request time-out.
    std::function<std::shared_ptr<Messaging::PolicyManager>()> createPolicy;
    std::function<std::shared_ptr<AnalyticsWrapper>()> createAnalytics;
    // The per-call objects of a web request over the run's client; the service may be empty.
    std::function<WebRequestObjects(const std::shared_ptr<Ostrand::MarlClientAPI>&)>
        createWebRequest;
    std::function<UserEnvReport(const std::shared_ptr<Ostrand::MarlClientAPI>&,
                                const std::u16string& applicationId)>
        gatherUserEnv;
    // The report event document around the report object's text.
    std::function<std::u16string(const std::u16string& reportJson)> buildUserEnvEvent;
    EnvironmentCheck environment;

    static GetterParts Real();
};

}  // namespace Quillon::ZEL

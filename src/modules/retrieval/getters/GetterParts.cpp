/*
 * Assembles the production GetterParts: each part is an object or lambda that the getter calls
 * instead of reaching the system directly, so another set of parts can replace any of them. The
 * waiter opens the named abort event, waits on it and sleeps through a clock, and the cadence
 * status goes through the registry utilities. The bus, policy, analytics and web-request factories
 * build new objects on each call. createWebRequest wires one registry into both the policy and the
 * ZelRegistry, and one analytics object into the handler, the service and the returned objects.
 */
#include "modules/retrieval/getters/GetterParts.h"

#include "userenv/CUserEnvInfoGatherer.h"
#include "foundation/registry/QnRegAPI.h"
#include "framework/bus/MessageBusClient.h"
#include "messaging/http/HTTPConnection.h"
#include "messaging/http/WinHTTPSystemAPI.h"
#include "messaging/cache/MarlLocalCache.h"
#include "messaging/product/SecureKernelObjects.h"
#include "messaging/product/ZelRegistry.h"
#include "messaging/webservice/RequestHandler.h"

namespace Quillon::ZEL {

namespace {

// Thin waiter over Win32. Wait returns the raw WaitForSingleObject result, which WaitSucceeded
// compares with WAIT_TIMEOUT and WAIT_OBJECT_0.
class RetryWaiter : public IRetryWaiter {
public:
    explicit RetryWaiter(std::shared_ptr<Ambertide::Clock> clock) : clock_(std::move(clock)) {}
    DWORD OpenAbortEvent(HANDLE& event) override {
        // The event is created or opened under the shared abort name, so a signal from the cleanup
        // reaches this wait.
        return Messaging::Utilities::CreateSecureEvent(Messaging::Utilities::kAbortEventName,
                                                       event);
    }
    DWORD Wait(HANDLE event, DWORD milliseconds) override {
        return WaitForSingleObject(event, milliseconds);
    }
    void Close(HANDLE event) override { CloseHandle(event); }
    // Sleeping goes through the given clock rather than the system call.
    void Sleep(DWORD milliseconds) override { clock_->Sleep(milliseconds); }

private:
    std::shared_ptr<Ambertide::Clock> clock_;
};

}  // namespace

std::shared_ptr<IRetryWaiter> MakeRetryWaiter(std::shared_ptr<Ambertide::Clock> clock) {
    // A null clock falls back to the system clock.
    return std::make_shared<RetryWaiter>(clock ? std::move(clock) : Ambertide::SystemClock());
}

GetterParts GetterParts::Real() {
    GetterParts parts;
    parts.waiter = MakeRetryWaiter();
    parts.readCadenceStatus = [](const std::u16string& applicationId, bool& status) {
        return Messaging::Utilities::GetLastCadenceCallStatus(applicationId, status);
    };
    parts.writeCadenceStatus = [](const std::u16string& applicationId, bool status) {
        return Messaging::Utilities::UpdateLastCadenceCallStatus(applicationId, status);
    };
    parts.createBus = []() -> std::unique_ptr<Ostrand::MessageBus> {
        return Ostrand::MessageBusClient::getInstance();
    };
    parts.createPolicy = [] {
        return std::make_shared<Messaging::PolicyManager>(std::make_shared<Ostrand::QnRegAPI>());
    };
    parts.createAnalytics = [] { return std::make_shared<AnalyticsWrapper>(); };
    parts.createWebRequest = [](const std::shared_ptr<Ostrand::MarlClientAPI>& client) {
        WebRequestObjects objects;
        // One registry object serves both the policy and the ZelRegistry.
        auto registry = std::make_shared<Ostrand::QnRegAPI>();
        auto zelRegistry = std::make_shared<Messaging::Utilities::ZelRegistry>(registry);
        objects.policy = std::make_shared<Messaging::PolicyManager>(registry);
        auto connection = std::make_shared<Messaging::HTTPConnection>(
            std::make_shared<Ostrand::WinHTTPSystemAPI>());
        objects.analytics = std::make_shared<AnalyticsWrapper>();
        // The handler and the service share the analytics object that is also returned to the
        // getter.
        auto handler =
            std::make_shared<Messaging::RequestHandler>(client, connection, objects.analytics);
        objects.service =
            std::make_shared<Messaging::ZelWebService>(zelRegistry, handler, objects.analytics);
        return objects;
    };
    parts.gatherUserEnv = [](const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                             const std::u16string& applicationId) {
        UserEnvReport report;
        Messaging::UserEnv::CUserEnvInfoGatherer gatherer;
        // Reset is called before gathering.
        gatherer.Reset();
        report.result = gatherer.GatherUserEnvInfo(client, applicationId, report.subStatus);
        if (report.result == 0) {
            // The JSON is asked for only when gathering succeeded, and its result then replaces
            // the gathering's. subStatus stays as gathering left it.
            report.result = gatherer.GetUserEnvInfoJson(report.json);
        }
        return report;
    };
    parts.buildUserEnvEvent = [](const std::u16string& reportJson) {
        return Messaging::UserEnv::BuildUserEnvEvent(reportJson);
    };
    return parts;
}

}  // namespace Quillon::ZEL

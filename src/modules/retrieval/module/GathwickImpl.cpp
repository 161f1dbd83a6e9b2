/*
 * The retrieval module object. It splits its parameter setting at initialize and hands the
 * user-environment check a listener that subscribes to the check-done bus message for one user at
 * a time. start runs one getter over the first parameter line: it creates the Marl client and
 * telemetry reporter, reads the retry count and delay from policy, has the parts pick and
 * initialize a getter, and brackets the message request with blocking and unblocking of
 * environment invocations. It then logs any error text and unloads. Dependencies come through
 * GathwickParts, and the constructor puts a real client, policy, analytics or getter factory in
 * place of any that was left empty.
 */
#include "modules/retrieval/module/GathwickImpl.h"

#include <algorithm>
#include <string>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/registry/QnRegAPI.h"
#include "framework/Guard.h"
#include "framework/ModuleStatus.h"
#include "messaging/text/TextConversions.h"
#include "modules/retrieval/getters/MsgGetters.h"

namespace Quillon::ZEL {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;

namespace {

// Seconds a getter waits at least between two fetches.
constexpr DWORD kShortestRetryDelay = 1;

// For example, 1223 becomes u"1223".
std::u16string Decimal(DWORD value) {
    return helper::ToWString(std::to_string(value));
}

// The distinct non-empty pieces of a comma-separated value, in the order first seen.
std::vector<std::u16string> SplitParameters(const std::u16string& value) {
    std::vector<std::u16string> pieces;
    size_t begin = 0;
    // The <= lets a final piece after the last comma be read; for an empty value the one piece is
    // empty and skipped, so the result is empty.
    while (begin <= value.size()) {
        size_t end = value.find(u',', begin);
        if (end == std::u16string::npos) {
            end = value.size();
        }
        // Example: u"a,,b,a" yields "a", then an empty piece that is skipped, then "b", and then a
        // second "a" that is dropped as a duplicate, giving {"a","b"}.
        std::u16string piece = value.substr(begin, end - begin);
        if (!piece.empty() && std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) {
            pieces.push_back(std::move(piece));
        }
        // Steps past the comma; after the last piece begin becomes size + 1, which ends the loop.
        begin = end + 1;
    }
    return pieces;
}

}  // namespace

// Delegates with the real parts; the other constructor fills in whichever factories are still
// empty.
GathwickImpl::GathwickImpl() : GathwickImpl(MakeGathwickParts()) {}

GathwickImpl::GathwickImpl(GathwickParts parts) : parts_(std::move(parts)) {
    if (!parts_.createMarlClient) {
        parts_.createMarlClient = [] { return std::make_shared<Ostrand::MarlClientAPI>(); };
    }
    if (!parts_.createPolicy) {
        parts_.createPolicy = [] {
            return std::make_shared<Messaging::PolicyManager>(
                std::make_shared<Ostrand::QnRegAPI>());
        };
    }
    if (!parts_.createAnalytics) {
        parts_.createAnalytics = [] { return std::make_shared<AnalyticsWrapper>(); };
    }
    if (!parts_.createGetter) {
        // The lambda holds this and reads parts_.getterParts when it is called, so it is only
        // valid while this object lives.
        parts_.createGetter = [this](const Messaging::MessagingParams& params) {
            return GetGathwickInstance(params, parts_.getterParts);
        };
    }
}

GathwickImpl::~GathwickImpl() {
    // The module manager stops only a module whose start succeeded, and the bus client goes
    // after the module's own members: a message delivered meanwhile must not reach this object.
    // Unsubscribing also waits for a handler still running on another thread.
    if (listening_) {
        // An empty listener stops the check from calling back into this object once it is gone.
        parts_.setStateListener({});
    }
    // Called on every path; it unsubscribes only when a subscription is still recorded.
    UnsubscribeFromEvent();
}

Ostrand::ModuleStatus GathwickImpl::initialize() {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::GathwickImpl::initialize";
    ZEL_LOG(LevelNormal, kFunction, u"GathwickImpl::initialize() Start");
    // Without this setting parameters_ stays empty, and start then stops with "No input parameters
    // supplied".
    const auto found = settings_.find(kParameter);
    if (found != settings_.end()) {
        parameters_ = SplitParameters(found->second);
    }
    // Each check subscribes for the user it starts the state host as, and unsubscribes after:
    // a module-wide subscription would take that name from every user the bus is open to.
    if (parts_.setStateListener) {
        // The first callback reports true only for a subscription status of 0; listening_ records
        // that the destructor must clear the listener.
        parts_.setStateListener(
            UserEnvStateListener{[this](DWORD uid) { return SubscribeToEvent(uid) == 0; },
                                 [this] { UnsubscribeFromEvent(); }});
        listening_ = true;
    }
    ZEL_LOG(LevelNormal, kFunction, u"GathwickImpl::initialize() End");
    return 0;
}

Ostrand::ModuleStatus GathwickImpl::SubscribeToEvent(DWORD uid) {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::GathwickImpl::SubscribeToEvent";
    ZEL_LOG(LevelNormal, kFunction, u"GathwickImpl::SubscribeToEvent() Start");
    const Ostrand::ModuleStatus status =
        subscribeFromUser(kUserEnvCheckDone, kUserEnvCheckDone, uid,
                          [this](const std::shared_ptr<Ostrand::Message>& message) {
                              // The handler's LONG result is passed back to the bus as a module
                              // status.
                              return static_cast<Ostrand::ModuleStatus>(OnUserEnvCheckMsg(message));
                          });
    if (status == 0) {
        // Set only on success, so a failed subscription is never unsubscribed.
        subscribed_ = true;
        ZEL_LOG(LevelNormal, kFunction,
                u"Successfully subscribe to User Environment State message.");
    } else {
        ZEL_LOG(LevelError, kFunction, u"Failed to subscribe to User Environment State message.");
    }
    ZEL_LOG(LevelNormal, kFunction, u"GathwickImpl::SubscribeToEvent() End");
    return status;
}

void GathwickImpl::UnsubscribeFromEvent() {
    // exchange(false) makes the unsubscribe happen at most once for each successful subscription,
    // even when the listener's callback and the destructor both come here.
    if (subscribed_.exchange(false)) {
        Ostrand::guardedCall(u"Quillon::ZEL::GathwickImpl::UnsubscribeFromEvent",
                             [this] { return unsubscribe(kUserEnvCheckDone); });
    }
}

LONG GathwickImpl::OnUserEnvCheckMsg(const std::shared_ptr<Ostrand::Message>& message) {
    // A null message or a missing handler part is answered with 0 and reaches no handler.
    if (!message || !parts_.onUserEnvCheckMsg) {
        return 0;
    }
    return parts_.onUserEnvCheckMsg(*message);
}

Ostrand::ModuleStatus GathwickImpl::start() {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::GathwickImpl::start";
    ZEL_LOG(LevelNormal, kFunction, u"GathwickImpl::start() Start");
    // Stays unsuccessful unless the lambda runs to its end; every early return keeps it.
    Ostrand::ModuleStatus result = MODULE_STATUS_UNSUCCESSFUL;
    std::u16string errorText;
    Messaging::MessagingParams params;
    std::shared_ptr<Ostrand::MarlClientAPI> client;
    std::shared_ptr<IMsgGetter> getter;
    // Run in place so that each failure can return early and still fall through to the shared
    // logging and cleanup below.
    [&] {
        if (parameters_.empty()) {
            errorText = u"No input parameters supplied. Halting Execution.";
            return;
        }
        // Only the first distinct piece is run; any later pieces are not used here.
        const std::u16string& line = parameters_.front();
        ZEL_LOG(LevelNormal, kFunction, u"The module input params recieved %s", line);
        // A cleanup line parses with every field empty: without an application id there is
        // nothing to fetch for.
        if (!params.ParseCmdLine(line) || params.GetAppID().empty()) {
            errorText = u"Failed to parse module params.";
            return;
        }
        if (!CreateMarlClient(client)) {
            errorText = u"Failed to initilize Marl Client object.";
            return;
        }
        DWORD retryCount = 0;
        DWORD retryDelay = 0;
        // A failed read is not fatal: the run goes on, and the error text stays set, so unless a
        // later step replaces it, it is logged as an exception even when the run succeeds.
        if (!GetRetryValues(client, params.GetAppID(), errorText, retryCount, retryDelay)) {
            ZEL_LOG(LevelError, kFunction, u"%s", errorText);
        }
        getter = parts_.createGetter(params);
        if (!getter) {
            errorText = u"Unable to get the suitable Message Getter instance";
            return;
        }
        // Any non-zero result, such as the environment getter's kCancelled, ends the run as
        // unsuccessful with whatever error text Initialize left.
        if (getter->Initialize(params.GetAppID(), client, retryCount, retryDelay, errorText) != 0) {
            return;
        }
        const DWORD blocked = getter->BlockEnvironmentInvocation();
        // A failure to block is recorded, but the request still runs.
        if (blocked != 0) {
            errorText =
                u"Unable to block the environment instance. Error code: " + Decimal(blocked);
        }
        const DWORD ran = getter->MakeGetMessageRequest(params);
        // The request's result (1 after a successful routing) is passed on to the unblock step.
        const DWORD unblocked = getter->UnblockEnvironmentInvocation(ran);
        if (unblocked != 0) {
            errorText =
                u"Unable to unblock the environment instance. Error code: " + Decimal(unblocked);
        }
        // Once the request has been made the run counts as done, even if blocking or unblocking
        // failed; those failures show only in the log below.
        result = 0;
    }();
    // Any remaining error text, whether from a failure or from a step that was not fatal, is
    // logged once with code 12000008.
    if (!errorText.empty()) {
        LogException(u"GathwickImpl", kFunction, __LINE__, u"12000008", u"Error", u"%s", errorText);
    }
    // Runs on every path; the getter is released before the local client reference.
    unload();
    getter.reset();
    client.reset();
    return result;
}

bool GathwickImpl::CreateMarlClient(std::shared_ptr<Ostrand::MarlClientAPI>& client) {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::GathwickImpl::CreateMarlClient";
    ZEL_LOG(LevelNormal, kFunction, u"GathwickImpl::CreateMarlClient() Start");
    client = parts_.createMarlClient();
    // A null client is treated as E_OUTOFMEMORY, so it takes the same failure path as a failed
    // Initialize.
    const HRESULT hr = client ? client->Initialize() : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        ZEL_LOG(LevelError, kFunction, u"CreateMarlClient() Marl Initialize failed.");
        // The failure is recorded in analytics only when an analytics object could be made, with
        // the HRESULT given as hex text.
        if (auto analytics = parts_.createAnalytics()) {
            analytics->LogMarlFailed(u"MarlClientAPI Initialize failed on GathwickImpl::start()",
                                     u"Not available", Messaging::Utilities::ToHexString(hr));
        }
        return false;
    }
    // Created once, over the first client that initialized; later calls keep the existing
    // reporter.
    if (!telemetryReporter_) {
        telemetryReporter_ = std::make_shared<Ostrand::TelemetryReporter>(
            client, Messaging::Constants::kMessagingApplicationId);
        ZEL_LOG(LevelNormal, kFunction,
                u"CreateMarlClient() Initialize Telemetry Reporter object.");
    }
    ZEL_LOG(LevelNormal, kFunction, u"GathwickImpl::CreateMarlClient() End");
    return true;
}

bool GathwickImpl::GetRetryValues(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                                  const std::u16string& applicationId, std::u16string& errorText,
                                  DWORD& retryCount, DWORD& retryDelay) {
    std::shared_ptr<Messaging::PolicyManager> policy = parts_.createPolicy();
    // A missing policy object or a failed count read returns false without reading the delay.
    if (!policy || !policy->GetRetries(applicationId, client, retryCount)) {
        errorText = u"Failed to get retry count. Not retrying...";
        return false;
    }
    ZEL_LOG(LevelNormal, u"Quillon::ZEL::GathwickImpl::GetRetryValues", u"Get retry delay");
    if (!policy->GetRetryDelay(applicationId, client, retryDelay)) {
        errorText = u"Failed to get retry delay. Not retrying...";
        return false;
    }
    // A delay of 0 would fetch again at once, as often as the retry count allows.
    if (retryDelay < kShortestRetryDelay) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Quillon::ZEL::GathwickImpl::GetRetryValues",
                u"Retry delay of %lu seconds is out of bounds, %lu is used", retryDelay,
                kShortestRetryDelay);
        // For example, a delay of 0 is logged as a warning and raised to 1 second.
        retryDelay = kShortestRetryDelay;
    }
    return true;
}

}  // namespace Quillon::ZEL

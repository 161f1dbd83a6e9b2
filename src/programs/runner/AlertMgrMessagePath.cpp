/*
 * Runs one alert-manager request. ProcessMessage validates the injected objects and asks policy
 * whether the category is enabled. It then builds a compact JSON show payload from policy values
 * and the parsed parameters, checks that a module host runs, and hands the payload to
 * RequestSequencer, which sends it over the bus and reads the sequencer's reply. Every policy read
 * goes through policy_ with the app id from params_ and client_, starting from the manager's
 * default. Failures come back as the k* status values with an error text; ProcessMessage suffixes
 * that text with the status code, except for the category text, which is written straight into the
 * caller's text.
 */
#include "programs/runner/AlertMgrMessagePath.h"

#include <algorithm>
#include <string>

#include "diagnostics/ETWLogging.h"
#include "foundation/text/LogExcerpt.h"
#include "framework/bus/MessageBusClient.h"
#include "messaging/json/JsonText.h"
#include "messaging/json/ShowRequestFields.h"
#include "messaging/policy/PolicySettingsKeys.h"
#include "messaging/text/TextConversions.h"

namespace Quillon::ZEL {
namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;

// These are the environment check masks sent in the payload: GetEnvCheckMask picks the
// network-only one for the event prefixes it lists and the wider one otherwise.
constexpr DWORD kWaitForEnvironmentMask = 0x2000001F;
constexpr DWORD kNetworkOnlyMask = 0x20000000;
// Seconds taken off the TTL for the request timeout; see GetRequestTimeout.
constexpr uint64_t kTtlMargin = 300;

bool ReadSucceeded(const Messaging::PolicyItemResult& read) {
    // A read counts only when the call succeeded with S_OK and the value read is true, so a
    // successful read of a false value fails too.
    return read.status == Messaging::kStatusSuccess && read.result == S_OK && read.value;
}

bool StartsWith(const std::u16string& text, const char16_t* prefix) {
    // rfind from position 0 can only match at the start, so this tests a prefix without searching
    // the rest: u"policy_refresh_x" matches u"policy_refresh", but u"x_policy_refresh" does not.
    return text.rfind(prefix, 0) == 0;
}

// A text of the bus, cut for a log line and the reason line.
std::u16string Shortened(const std::u16string& text) {
    constexpr size_t kLongest = 64;
    return Ambertide::text::LogExcerpt(text, kLongest);
}

std::u16string Decimal(DWORD value) {
    return Messaging::Utilities::convertToWide(std::to_string(value));
}

// A policy delay the sequencer can keep: not below the shortest retry delay (0 would retry at
// once for as long as the retries last), not above the longest its milliseconds hold (a longer
// one would wrap into a short wait there).
DWORD RetryDelayWithinBounds(DWORD seconds) {
    // Example: a policy delay of 0 becomes kMinRetryDelay and is logged as a warning, while a
    // delay already within bounds passes through unlogged.
    const DWORD bounded = std::clamp(seconds, CAlertMgrMessagePath::kMinRetryDelay,
                                     CAlertMgrMessagePath::kMaxRequestTimeout);
    if (bounded != seconds) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Quillon::ZEL::CAlertMgrMessagePath::RetryDelay",
                u"Retry delay of %lu seconds is out of bounds, %lu is used", seconds, bounded);
    }
    return bounded;
}

}  // namespace

// A null policy manager or analytics wrapper is replaced here so the rest of the class can call
// it. params_ and client_ are left as given and caught by ValidateMembers.
CAlertMgrMessagePath::CAlertMgrMessagePath(std::shared_ptr<Messaging::MessagingParams> params,
                                           std::shared_ptr<Ostrand::MarlClientAPI> client,
                                           std::shared_ptr<Messaging::PolicyManager> policy,
                                           BusFactory busFactory,
                                           std::shared_ptr<AnalyticsWrapper> analytics,
                                           HostMarkCheck hostMark)
    : params_(std::move(params)),
      client_(std::move(client)),
      policy_(policy ? std::move(policy) : Messaging::PolicyManager::Create()),
      busFactory_(std::move(busFactory)),
      analytics_(analytics ? std::move(analytics) : std::make_shared<AnalyticsWrapper>()),
      hostMark_(hostMark ? std::move(hostMark) : HostMarkCheck(Ostrand::OpenHostRunningMark)) {
    // The default factory is set in the body, after busFactory_ has taken the argument, so an
    // empty std::function passed in still gets one.
    if (!busFactory_) {
        busFactory_ = []() -> std::unique_ptr<Ostrand::MessageBus> {
            return Ostrand::MessageBusClient::getInstance();
        };
    }
}

DWORD CAlertMgrMessagePath::ProcessMessage(std::u16string& errorText) {
    // Errors collected here get the status code appended below. The category check writes to
    // errorText directly, so its text carries no code.
    std::u16string localError;
    DWORD result = ValidateMembers(localError);
    if (result == ERROR_SUCCESS) {
        if (!CheckCategoryEnabledForTask(errorText)) {
            result = kCategoryDisabled;
        } else {
            const std::u16string payload = buildShowPayload();
            ZEL_LOG(LevelNormal, u"Quillon::ZEL::CAlertMgrMessagePath::ProcessMessage",
                    u"The json payload for AM 2.0 to process the request %s", payload);
            // Each request gets a fresh bus connection. It may be null, which skips the host check
            // and lets RequestSequencer return kNoBus.
            std::unique_ptr<Ostrand::MessageBus> bus = busFactory_();
            // A bus that cannot be reached is said as such; with one, a request nobody would
            // take is not sent to wait out its timeout.
            if (bus && !ModuleHostRuns(localError)) {
                result = kNoHost;
            } else {
                result = RequestSequencer(payload, std::move(bus), localError);
            }
        }
    }
    // Only a failure with a local error is reported: the text gains ". Status Code: " and the
    // result in decimal, and is logged. On success errorText is left as the caller passed it.
    if (!localError.empty()) {
        errorText = localError + u". Status Code: " + Decimal(result);
        ZEL_LOG(LevelError, u"Quillon::ZEL::CAlertMgrMessagePath::ProcessMessage", u"%s",
                errorText);
    }
    return result;
}

// These null checks run before the other methods, which use params_, client_ and policy_ without
// checking them.
DWORD CAlertMgrMessagePath::ValidateMembers(std::u16string& errorText) {
    if (!params_) {
        errorText = u"Invalid message parama object";
        return kMissingObject;
    }
    if (!client_) {
        errorText = u"Invalid MarlClient Object";
        return kMissingObject;
    }
    if (!policy_) {
        errorText = u"Invalid Policy Manager Object";
        return kMissingObject;
    }
    // Initialize is called only for a client not yet initialised, and its failure ends the request
    // before any policy read.
    if (!client_->IsInitialized() && FAILED(client_->Initialize())) {
        errorText = u"Failed to initialize the MarlClientAPI";
        return kMarlNotInitialized;
    }
    return ERROR_SUCCESS;
}

bool CAlertMgrMessagePath::ModuleHostRuns(std::u16string& errorText) {
    const DWORD opened = hostMark_();
    // ERROR_FILE_NOT_FOUND is the one answer taken as proof that no host runs.
    if (opened == ERROR_FILE_NOT_FOUND) {
        errorText = u"No module host runs: none holds its running mark";
        return false;
    }
    if (opened != ERROR_SUCCESS) {
        // Nothing is known: the request goes out and its reply or timeout says.
        ZEL_LOG(ETWLogging::LevelWarning, u"Quillon::ZEL::CAlertMgrMessagePath::ModuleHostRuns",
                u"The module host's running mark could not be opened (%lu); the show request is "
                u"sent all the same",
                opened);
    }
    return true;
}

DWORD CAlertMgrMessagePath::RequestSequencer(const std::u16string& payload,
                                             std::unique_ptr<Ostrand::MessageBus> bus,
                                             std::u16string& errorText) {
    if (!bus) {
        errorText = u"MessageBusClient GetInstance is failed.";
        return kNoBus;
    }
    const std::shared_ptr<Ostrand::Message> message =
        Ostrand::Message::create(kShowRequest, kSender, payload);
    if (!message) {
        errorText = u"Message creation failed.";
        return kNoMessage;
    }
    std::shared_ptr<Ostrand::Reply> reply;
    // A nonzero status from request is returned as the result itself, so callers may see bus
    // status values beside the k* codes.
    const Ostrand::ModuleStatus sent = bus->request(message, reply, kRequestTimeoutMs);
    if (sent != 0) {
        errorText = u"Request method failed to process";
        return sent;
    }
    // A missing reply object counts as REPLY_STATUS_NO_REPLY. The message is read only for a
    // received reply, so a pending or timed-out one leaves answer null.
    const DWORD status = reply ? reply->wait() : DWORD(Ostrand::REPLY_STATUS_NO_REPLY);
    const std::shared_ptr<Ostrand::Message> answer =
        status == Ostrand::REPLY_STATUS_RECEIVED ? reply->getMessage() : nullptr;
    if (!answer) {
        errorText = std::u16string(u"The reply status code for ") + kShowRequest +
                    u" request. Reply Status: " + Decimal(status);
        // Only pending and timed-out statuses get their own codes; any other status returns
        // kNoReply.
        switch (status) {
            case Ostrand::REPLY_STATUS_PENDING:
                return kReplyPending;
            case Ostrand::REPLY_STATUS_TIMED_OUT:
                return kReplyTimedOut;
            default:
                return kNoReply;
        }
    }
    ZEL_LOG(LevelNormal, u"Quillon::ZEL::CAlertMgrMessagePath::RequestSequencer",
            u"Response Name received is %s", answer->getName());
    if (answer->getName() != kQueuedReply) {
        // Only the sequencer's own reply confirms the request; anything else leaves it unserved.
        errorText = u"Unexpected reply " + Shortened(answer->getName());
        return kNotQueued;
    }
    if (answer->getPayload() != u"Success") {
        // The sequencer's refusal, named for the reason line.
        errorText = u"The sequencer answered " + Shortened(answer->getPayload());
        return kNotQueued;
    }
    return ERROR_SUCCESS;
}

bool CAlertMgrMessagePath::CheckCategoryEnabledForTask(std::u16string& errorText) {
    // An empty category name marks a scheduled task, which is checked by app id alone; a named
    // category is checked for that app.
    const std::u16string category = params_->GetCategoryName();
    const bool scheduledTask = category.empty();
    const Messaging::PolicyItemResult read =
        scheduledTask ? policy_->CheckCategoryEnabled(params_->GetAppID(), client_)
                      : policy_->CheckCategoryEnabled(category, params_->GetAppID(), client_);
    if (ReadSucceeded(read)) {
        return true;
    }
    errorText = (scheduledTask ? u"Scheduled task Category was turned off or not in Policy."
                               : u"Category was turned off or not in Policy.") +
                Messaging::PolicyManager::DisabledCategoryNames(category, params_->GetAppID());
    ZEL_LOG(LevelInformation, u"Quillon::ZEL::CAlertMgrMessagePath::CheckCategoryEnabledForTask",
            u"%s Halting Execution.", errorText);
    // Analytics hears only of a failed read. A category read successfully as off is logged above
    // but not sent.
    if (read.status != Messaging::kStatusSuccess || read.result != S_OK) {
        analytics_->LogGetAttributeFromPolicyFailed(
            u"CheckCategoryEnabledForTask() of PolicyManager failed for category: " + category +
                u", failure is : " + Messaging::GetPolicySettingsErrorText(read.status),
            client_->GetLastErrorText(), Messaging::Utilities::ToHexString(read.result));
    }
    return false;
}

DWORD CAlertMgrMessagePath::GetRequestTimeout() {
    uint64_t seconds = 0;
    // Either event name selects the retry-based timeout. Example: 5 retries at 600 seconds give
    // 3000. The product is taken in 64 bits, so it cannot wrap before the clamp at the end.
    if (!params_->GetEnvironmentEventName().empty() || !params_->GetEventName().empty()) {
        seconds = uint64_t(GetRetries()) * GetRetryDelay();
    } else {
        DWORD ttl = policy_->GetDefaultTtlCallFrequency();
        DWORD read = 0;
        if (ReadSucceeded(policy_->GetTtlCallFrequency(params_->GetAppID(), client_, read))) {
            ttl = read;
        }
        // The margin comes off only as far as it leaves at least min(ttl, margin): a longer TTL
        // never gives a shorter timeout, and a short one does not wrap.
        const uint64_t total = ttl;
        // Worked numbers: a TTL of 1000 gives 700; 500 gives max(200, 300) = 300; 200 gives max(0,
        // 200) = 200.
        seconds = std::max<uint64_t>(total > kTtlMargin ? total - kTtlMargin : 0,
                                     std::min(total, kTtlMargin));
    }
    return static_cast<DWORD>(std::min<uint64_t>(seconds, kMaxRequestTimeout));
}

DWORD CAlertMgrMessagePath::GetRetryDelay() {
    // Starts at the policy default and ignores the getter's result, so the default stands whenever
    // the read leaves `delay` unchanged; the bounds apply either way.
    DWORD delay = policy_->GetDefaultRetryDelay();
    policy_->GetRetryDelay(params_->GetAppID(), client_, delay);
    return RetryDelayWithinBounds(delay);
}

DWORD CAlertMgrMessagePath::GetRetries() {
    DWORD retries = policy_->GetDefaultRetries();
    policy_->GetRetries(params_->GetAppID(), client_, retries);
    return retries;
}

DWORD CAlertMgrMessagePath::GetAMRetryDelay() {
    DWORD delay = policy_->GetDefaultAMRetryDelay();
    policy_->GetAMRetryDelay(params_->GetAppID(), client_, delay);
    return RetryDelayWithinBounds(delay);
}

DWORD CAlertMgrMessagePath::GetAMRetries() {
    DWORD retries = policy_->GetDefaultAMRetries();
    policy_->GetAMRetries(params_->GetAppID(), client_, retries);
    return retries;
}

DWORD CAlertMgrMessagePath::GetEnvCheckMask() {
    const std::u16string event = params_->GetEnvironmentEventName();
    // This is a prefix match, so for example u"cacheinvalidate_" followed by any suffix selects
    // the network-only mask, and an empty event name matches none of the prefixes.
    for (const char16_t* prefix : {u"cacheinvalidate_", u"policy_refresh", u"context_change"}) {
        if (StartsWith(event, prefix)) {
            return kNetworkOnlyMask;
        }
    }
    return kWaitForEnvironmentMask;
}

std::u16string CAlertMgrMessagePath::GetPriority() {
    std::u16string priority;
    // A failed or false read falls back to the policy's default priority rather than an empty
    // string.
    if (ReadSucceeded(policy_->GetMessagePriority(params_->GetAppID(), client_, priority))) {
        return priority;
    }
    return policy_->GetDefaultMessagePriority();
}

std::u16string CAlertMgrMessagePath::buildShowPayload() {
    using Quillon::json::Value;
    Quillon::json::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    // Each name and string value is copied through the document's allocator, so the temporaries
    // passed in need not outlive the call.
    const auto add = [&](const char16_t* name, Value value) {
        document.AddMember(Value(name, allocator), value, allocator);
    };
    const auto text = [&](const std::u16string& value) {
        return Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    };
    namespace Field = Messaging::ShowRequestField;
    const bool hasEnvironmentEvent = !params_->GetEnvironmentEventName().empty();
    add(Field::kPriority, text(GetPriority()));
    // With an event set, GetRetryDelay runs both inside GetRequestTimeout and on the next line, so
    // its out-of-bounds warning can be logged twice per payload.
    add(Field::kRequestTimeout, Value(GetRequestTimeout()));
    add(Field::kRescheduleDelay, Value(GetRetryDelay()));
    add(Field::kEnvCheckMask, Value(GetEnvCheckMask()));
    add(Field::kExtraParams, text(params_->GetCmdLine()));
    // The two flags are always opposites: a request without an environment event waits for the
    // environment, and one with an event sets kIgnoreOnDuplicate instead.
    add(Field::kWaitForEnv, Value(!hasEnvironmentEvent));
    add(Field::kIgnoreOnDuplicate, Value(hasEnvironmentEvent));
    add(Field::kAmRetryDelay, Value(GetAMRetryDelay()));
    add(Field::kAmRetryMaxCount, Value(GetAMRetries()));
    return Quillon::json::WriteCompact(document);
}

}  // namespace Quillon::ZEL

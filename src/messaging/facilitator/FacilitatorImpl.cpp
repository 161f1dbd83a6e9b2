/*
 * Answers the facilitator's questions through three collaborators. The request handler serves
 * policy lookups and message retrievals, the policy manager gives the install folder, and the
 * analytics wrapper, when present, records failed policy reads. The constructor hands the
 * application id to the handler's Initialize before any call uses it. The three category questions
 * share one policy read keyed by category and suffix. Live messages go through a ZelWebService
 * made for each call, and cohort and cadence lookups each create their own cache object.
 */
#include "messaging/facilitator/FacilitatorImpl.h"

#include <map>
#include <sstream>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "foundation/registry/QnRegAPI.h"
#include "messaging/facilitator/FacilitatorCohortImpl.h"
#include "messaging/json/JsonMemberReaders.h"
#include "messaging/json/JsonText.h"
#include "platformclient/MarlGenericCacheObjectAPI.h"
#include "messaging/params/MessagingParams.h"
#include "messaging/policy/PolicySettingsKeys.h"
#include "messaging/Utilities.h"
#include "messaging/product/ZelRegistry.h"
#include "messaging/webservice/ZelWebService.h"

namespace Messaging {

FacilitatorImpl::FacilitatorImpl(std::u16string applicationId,
                                 std::shared_ptr<PolicyManager> policyManager,
                                 std::shared_ptr<RequestHandler> requestHandler,
                                 std::shared_ptr<AnalyticsWrapper> analytics)
    : Facilitator(std::move(applicationId)),
      m_policyManager(std::move(policyManager)),
      m_requestHandler(std::move(requestHandler)),
      m_analytics(std::move(analytics)) {
    // The other methods call through m_requestHandler, so they need a non-null handler.
    if (m_requestHandler) {
        m_requestHandler->Initialize(m_applicationId);
    }
}

// Reads the policy value under category plus suffix. The answer is true only when the status is a
// success and the value equals trueText. Any failure or an empty category answers false, so an
// unset flag looks the same as an unreadable one.
bool FacilitatorImpl::IsCategoryFlagSet(const std::u16string& category,
                                        const std::u16string& suffix, const char16_t* operation,
                                        const char16_t* function) {
    if (category.empty()) {
        ZEL_LOG(ETWLogging::LevelError, function,
                u"Empty category is passed. Unable to get policy value.");
        return false;
    }
    // The pair counts as success only if the handler sets its second part to kStatusSuccess, since
    // the starting 0 is not that status.
    PolicyStatus status{0, 0};
    std::u16string value;
    m_requestHandler->GetPolicySettings(status, value, category, suffix);
    if (status.first == 0 && status.second == kStatusSuccess) {
        return value == PolicySettingsKeys().trueText;
    }
    // Only the enabled flag's failure is logged here; a failure of any of the three flags goes to
    // analytics.
    if (suffix == PolicySettingsKeys().enabledSuffix) {
        ZEL_LOG(ETWLogging::LevelError, function,
                u"Failed to read zel_enabled_message_categories from the policy.");
    }
    if (m_analytics) {
        // The report joins the operation text, the status's error text and " CategoryCode: " plus
        // the category. It adds the handler's GetMarlLastError and the first status part in hex.
        m_analytics->LogGetAttributeFromPolicyFailed(
            std::u16string(operation) + GetPolicySettingsErrorText(status.second) +
                u" CategoryCode: " + category,
            m_requestHandler->GetMarlLastError(), Utilities::ToHexString(status.first));
    }
    return false;
}

bool FacilitatorImpl::IsServerFallbackEnabled(const std::u16string& category) {
    return IsCategoryFlagSet(category, PolicySettingsKeys().fallbackSuffix,
                             u"IsServerFallbackEnabled() GetPolicySettings failure: ",
                             u"Messaging::FacilitatorImpl::IsServerFallbackEnabled");
}

bool FacilitatorImpl::IsControlledByZel(const std::u16string& category) {
    return IsCategoryFlagSet(category, PolicySettingsKeys().controlledSuffix,
                             u"IsControlledByZel() GetPolicySettings failure: ",
                             u"Messaging::FacilitatorImpl::IsControlledByZel");
}

bool FacilitatorImpl::IsCategoryEnabled(const std::u16string& category) {
    return IsCategoryFlagSet(category, PolicySettingsKeys().enabledSuffix,
                             u"IsCategoryEnabled() GetPolicySettings failure: ",
                             u"Messaging::FacilitatorImpl::IsCategoryEnabled");
}

bool FacilitatorImpl::IsZELEnabled() {
    constexpr char16_t kFunction[] = u"Messaging::FacilitatorImpl::IsZELEnabled";
    PolicyStatus status{0, 0};
    std::u16string value;
    // Empty category and suffix fetch the whole categories policy, which is read below as a JSON
    // object of per-category objects.
    m_requestHandler->GetPolicySettings(status, value, u"", u"");
    if (status.first != 0 || status.second != kStatusSuccess) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to read Message Categories from the policy");
        return false;
    }
    Quillon::json::Document document;
    if (!Quillon::json::ParseText(document, value) || !document.IsObject()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid Policy Responce Received: %s", value);
        return false;
    }
    const Quillon::json::Value& root = document;
    // Messaging counts as enabled as soon as any category object has an "enabled" text of exactly
    // "1".
    for (const auto& member : root.GetObject()) {
        std::u16string enabled;
        if (member.value.IsObject() && getJsonStringMember(member.value, u"enabled", enabled) &&
            enabled == u"1") {
            return true;
        }
    }
    return false;
}

uint32_t FacilitatorImpl::GetLiveMessage(const std::u16string& eventType,
                                         const std::u16string& category, Context context,
                                         std::u16string& message) {
    const PolicySettingsKeys keys;
    // The request is built as a parameter map in "get" mode, so ParseParamMap applies its usual
    // checks and returns its own statuses.
    const std::map<std::u16string, std::u16string> params = {
        {keys.appIdKey, m_applicationId},
        {keys.modeKey, u"get"},
        {keys.eventTypeKey, eventType},
        {keys.categoryKey, category},
    };
    if (m_applicationId.empty()) {
        return kStatusFacilitatorNoApplicationId;
    }
    MessagingParams parsed;
    const DWORD parseResult = parsed.ParseParamMap(params);
    if (parseResult != kStatusSuccess) {
        return parseResult;
    }
    // Each live message builds its own registry and web service; nothing is kept between calls.
    auto registry = std::make_shared<Utilities::ZelRegistry>(std::make_shared<Ostrand::QnRegAPI>());
    ZelWebService webService(registry, m_requestHandler, m_analytics);
    int32_t retryCount = 0;
    std::vector<std::string> messages;
    std::u16string content;
    std::u16string digest;
    uint16_t status = 0;
    // Only kAsked counts as fetched. The retry count, content, digest and status filled in here
    // are not used further.
    if (webService.GetZelMessage(parsed, &retryCount, u"", u"", context, messages, content, digest,
                                 &status) != ZelWebService::kAsked) {
        return kStatusFetchFailed;
    }
    std::u16string joined;
    // The returned narrow texts are joined into one u16 text; on failure that status is returned
    // and `message` is left as it was.
    const DWORD joinResult = Utilities::JoinUtf8ToWide(messages, joined);
    if (joinResult != kStatusSuccess) {
        return joinResult;
    }
    message = joined;
    return kStatusSuccess;
}

uint32_t FacilitatorImpl::GetLiveMessage(const std::u16string& eventType,
                                         const std::u16string& category, std::u16string& message) {
    // Every overload without a context passes Context{}, and the single-code RetrieveMessage
    // overloads wrap their code in EventCodes.
    return GetLiveMessage(eventType, category, Context{}, message);
}

bool FacilitatorImpl::RetrieveMessage(const std::u16string& eventCode, Context context,
                                      std::u16string& content, ErrorInfo& errorInfo) {
    return RetrieveMessage(EventCodes{eventCode}, std::move(context), content, errorInfo);
}

bool FacilitatorImpl::RetrieveMessage(const std::u16string& eventCode, std::u16string& content,
                                      ErrorInfo& errorInfo) {
    return RetrieveMessage(EventCodes{eventCode}, Context{}, content, errorInfo);
}

bool FacilitatorImpl::RetrieveMessage(const EventCodes& eventCodes, Context context,
                                      std::u16string& content, ErrorInfo& errorInfo) {
    uint16_t status = 0;
    // The status the handler writes is discarded; callers learn the outcome only from the result
    // and errorInfo.
    return m_requestHandler->RetrieveMessage(context, eventCodes, content, errorInfo, &status);
}

bool FacilitatorImpl::RetrieveMessage(const EventCodes& eventCodes, std::u16string& content,
                                      ErrorInfo& errorInfo) {
    return RetrieveMessage(eventCodes, Context{}, content, errorInfo);
}

bool FacilitatorImpl::RetrieveMessage(const Context& context, std::u16string& content,
                                      ErrorInfo& errorInfo) {
    uint16_t status = 0;
    return m_requestHandler->RetrieveMessage(context, content, errorInfo, &status);
}

bool FacilitatorImpl::GetInstallDir(std::u16string& folder) {
    return m_policyManager->GetInstallDir(folder);
}

// The runner is built as "hobrin" (no ".exe" on this system), the file started by exact path.
bool FacilitatorImpl::GetHobrinPath(std::u16string& path) {
    // A folder "X" becomes "X\\hobrin"; on failure `path` keeps whatever GetInstallDir left in it.
    const bool found = m_policyManager->GetInstallDir(path);
    if (found) {
        path += u"\\hobrin";
    }
    return found;
}

int32_t FacilitatorImpl::GetCohortId(int32_t& status) {
    // A new cache object for each call, so one lookup's initialisation is not reused by the next.
    return FacilitatorCohortImpl(Ostrand::MarlGenericCacheObjectAPI::Create()).GetCohortId(status);
}

int32_t FacilitatorImpl::GetTimeoutThreshold(std::u16string category) {
    PolicyStatus status{0, 0};
    std::u16string value;
    m_requestHandler->GetPolicySettings(status, value, category,
                                        PolicySettingsKeys().timeoutThresholdSuffix);
    if (status.first != 0 || status.second != kStatusSuccess) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::FacilitatorImpl::GetTimeoutThreshold",
                u"Failed to read timeout_threshold for %s category from the policy.", category);
        // 0 is returned both for a failed read and for a threshold of 0.
        return 0;
    }
    // A leading number, as a stream reads it; nothing numeric gives 0.
    std::string narrow;
    // Non-ASCII code units become '?', which stops the number there. "30s" reads as 30, "abc" as
    // 0, and a value beyond int32 fails the extraction and gives 0.
    for (const char16_t c : value) {
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    }
    std::istringstream stream(narrow);
    int32_t threshold = 0;
    if (!(stream >> threshold)) {
        return 0;
    }
    return threshold;
}

uint32_t FacilitatorImpl::GetLastCadenceCallStatus(std::u16string applicationId, bool& status) {
    // The given id is used, not m_applicationId, and since no cache is passed, the read creates a
    // new cache object.
    return Utilities::GetLastCadenceCallStatus(applicationId, status);
}

}  // namespace Messaging

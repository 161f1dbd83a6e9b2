// The policy manager's questions to the service platform: per-application items at dotted
// paths, and the cache-integrity keys of the whole policy document.
#include <new>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueBstr.h"
#include "messaging/json/JsonMemberReaders.h"
#include "messaging/json/JsonText.h"
#include "messaging/policy/PolicyManager.h"
#include "messaging/policy/PolicyText.h"
#include "messaging/text/TextHelpers.h"
#include "foundation/logging/FormatAt.h"
#include "foundation/text/LogExcerpt.h"

namespace Messaging {
namespace {

using Ambertide::com::UniqueBstr;
using ETWLogging::LevelError;
using ETWLogging::LevelNormal;

// No policy, or no cache-integrity keys in it.
constexpr DWORD kErrorPolicyMissing = ERROR_POLICY_OBJECT_NOT_FOUND;
// First segment of every item path, and also the top-level member that the cache-integrity parse
// looks up.
constexpr char16_t kGeneralSettings[] = u"policy_general_settings";
// Member of an application's object that holds the array of key and serve_stale pairs.
constexpr char16_t kCacheIntegrityParams[] = u"cache_integrity_params";

// One answer of the platform: the HRESULT and the text, when one came back.
struct ItemAnswer {
    // Stays E_POINTER when no client is given, so callers see a failed HRESULT as well as no text.
    HRESULT result = E_POINTER;
    // False when the platform left the out-string null. This is kept apart from empty text, which
    // callers treat as an item the policy leaves out.
    bool hasText = false;
    std::u16string text;
};

// Asks for the item at the path; a missing client answers E_POINTER without text.
ItemAnswer AskItem(const PolicyManager::MarlClient& client, const std::u16string& path) {
    ItemAnswer answer;
    // A null client returns before any conversion or call, with the defaults above.
    if (!client) {
        return answer;
    }
    // The query always names the messaging application, whatever application id appears inside the
    // path.
    const UniqueBstr appId = UniqueBstr::FromTextOrThrow(Constants::kMessagingApplicationId);
    const UniqueBstr query = UniqueBstr::FromTextOrThrow(path);
    UniqueBstr value;
    // hasText and text are taken from the out-string whatever HRESULT came back; each caller
    // decides in which order to trust them.
    answer.result = client->GetPolicyItem(appId.Get(), query.Get(), value.Out());
    answer.hasText = !value.IsNull();
    answer.text = value.ToText();
    return answer;
}

// Builds policy_general_settings.<applicationId>.<item>: for id app and item track the path is
// policy_general_settings.app.track. Neither part is checked here, so callers run RefuseInPath
// first.
std::u16string ItemPath(const std::u16string& applicationId, const std::u16string& item) {
    return std::u16string(kGeneralSettings) + u"." + applicationId + u"." + item;
}

// An application id or category with a dot would make the path name another item.
bool RefuseInPath(const std::u16string& text, const char16_t* function) {
    // Returns false, meaning accept, when policytext::IsPathPart approves the text. On true the
    // callers stop before building a path.
    if (policytext::IsPathPart(text)) {
        return false;
    }
    ZEL_LOG(LevelError, function, u"Refused %s: a dot would change the policy item path.", text);
    return true;
}

// Folds only A through Z; every other code unit, non-ASCII letters included, is left as is, so É
// and é stay different.
constexpr char16_t ToLowerAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

// Starts from a fixed seed and, for each code unit, XORs in its lowered form and then multiplies
// by a fixed constant, wrapping in size_t. It lowers exactly as CaseInsensitiveEqual does, so Key
// and KEY hash alike, as a hashed container using both needs.
size_t CaseInsensitiveHash::operator()(const std::u16string& text) const {
    size_t hash = 1469598103934665603ull;
    for (const char16_t c : text) {
        hash = (hash ^ ToLowerAscii(c)) * 1099511628211ull;
    }
    return hash;
}

bool CaseInsensitiveEqual::operator()(const std::u16string& a, const std::u16string& b) const {
    // Folding maps one code unit to one code unit, so texts of different lengths can never match.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// The texts of one integer item read with a default.
struct PolicyManager::IntegerItem {
    const char16_t* function;
    const char16_t* item;
    // When false the application id is skipped and the path is policy_general_settings.<item>.
    bool perApplication;
    const char16_t* queryLog;
    // Logged when the platform gave back no text at all; this case is checked before the HRESULT.
    const char16_t* noTextLog;
    const char16_t* failedLog;
    const char16_t* emptyLog;
    const char16_t* valueLog;
    // When true the value is logged even when the default was kept; otherwise only a value read
    // from the policy is logged.
    bool logValueOnEveryPath;
};

// The texts of one text item read with a status.
struct PolicyManager::TextItem {
    const char16_t* function;
    const char16_t* item;
    const char16_t* queryLog;
    const char16_t* emptyLog;
    const char16_t* valueLog;
    // Lower-cases the text before it is logged and handed back.
    bool lowerCase;
};

// The caller sets value to its default first. It is overwritten only when the answer has text, a
// succeeded HRESULT and non-empty content, parsed by policytext::LeadingDecimal. Every path
// returns true, a refused id included, so the outcome shows only in value and the log.
bool PolicyManager::ReadIntegerItem(const IntegerItem& item, const std::u16string& applicationId,
                                    const MarlClient& client, DWORD& value) {
    if (item.perApplication && RefuseInPath(applicationId, item.function)) {
        return true;
    }
    // For request_timeout, with perApplication false, this gives
    // policy_general_settings.request_timeout.
    const std::u16string path = item.perApplication
                                    ? ItemPath(applicationId, item.item)
                                    : std::u16string(kGeneralSettings) + u"." + item.item;
    ZEL_LOG(LevelNormal, item.function, item.queryLog, path);
    const ItemAnswer answer = AskItem(client, path);
    bool read = false;
    // Missing text is reported ahead of a failed HRESULT, so a null client, which gives E_POINTER
    // with no text, logs noTextLog.
    if (!answer.hasText) {
        ZEL_LOG(LevelError, item.function, item.noTextLog);
    } else if (FAILED(answer.result)) {
        ZEL_LOG(LevelError, item.function, item.failedLog, answer.result);
    } else if (answer.text.empty()) {
        // An item the policy leaves out keeps its default.
        const ETWLogging::ExpectedFailures absent;
        ZEL_LOG(LevelError, item.function, item.emptyLog);
    } else {
        value = policytext::LeadingDecimal(answer.text);
        read = true;
    }
    // The value logged when nothing was read is the caller's default.
    if (read || item.logValueOnEveryPath) {
        ZEL_LOG(LevelNormal, item.function, item.valueLog, static_cast<int>(value));
    }
    return true;
}

// Unlike ReadIntegerItem, this reports a refused id, a failed or textless answer and empty text as
// separate statuses, and writes value only on success. The middle member carries the platform
// HRESULT on failure and 0 on success or refusal.
PolicyItemResult PolicyManager::ReadTextItem(const TextItem& item,
                                             const std::u16string& applicationId,
                                             const MarlClient& client, std::u16string& value) {
    // Text items are all per application, so the id is always checked.
    if (RefuseInPath(applicationId, item.function)) {
        return {false, 0, kStatusPolicyInvalidInput};
    }
    const std::u16string path = ItemPath(applicationId, item.item);
    ZEL_LOG(LevelNormal, item.function, item.queryLog, path);
    ItemAnswer answer = AskItem(client, path);
    // A null client ends here, carrying E_POINTER in the result.
    if (FAILED(answer.result) || !answer.hasText) {
        ZEL_LOG(LevelError, item.function, u"Not found %s path from policy, error code: 0x%08X",
                path, answer.result);
        return {false, answer.result, kStatusPolicyMarlFailed};
    }
    // Reached only with a succeeded HRESULT and text present, so empty here means the policy holds
    // an empty value.
    if (answer.text.empty()) {
        // An item the policy leaves out: its caller takes the default.
        const ETWLogging::ExpectedFailures absent;
        ZEL_LOG(LevelError, item.function, item.emptyLog);
        return {false, answer.result, kStatusPolicyEmptyValue};
    }
    if (item.lowerCase) {
        text::ToLowerInPlace(answer.text);
    }
    ZEL_LOG(LevelNormal, item.function, item.valueLog, answer.text);
    // Moved only after every check, so on any failure value keeps what the caller had.
    value = std::move(answer.text);
    return {true, 0, kStatusSuccess};
}

bool PolicyManager::GetRetryDelay(const std::u16string& applicationId, MarlClient client,
                                  DWORD& delay) {
    static constexpr IntegerItem kItem = {
        .function = u"Messaging::PolicyManager::GetRetryDelay",
        .item = u"retry_frequency",
        .perApplication = true,
        .queryLog = u"query string for retry_frequency: %s.",
        .noTextLog = u"retry_frequency settings from Marl is empty.",
        .failedLog = u"Failed to read retry_frequency, error code: 0x%08X",
        .emptyLog = u"retry_frequency settings from Marl is empty.",
        .valueLog = u"ZEL Wait time set to %d.",
        .logValueOnEveryPath = false,
    };
    // The default is set first because ReadIntegerItem leaves delay untouched unless the policy
    // supplies a usable value.
    delay = GetDefaultRetryDelay();
    return ReadIntegerItem(kItem, applicationId, client, delay);
}

bool PolicyManager::GetRetries(const std::u16string& applicationId, MarlClient client,
                               DWORD& retries) {
    static constexpr IntegerItem kItem = {
        .function = u"Messaging::PolicyManager::GetRetries",
        .item = u"retry_max_attempts",
        .perApplication = true,
        .queryLog = u"query string for retry_max_attempts: %s.",
        .noTextLog = u"retry_max_attempts settings from Marl is empty.",
        .failedLog = u"Failed to read retry_max_attempts, error code: 0x%08X",
        .emptyLog = u"retry_max_attempts settings from Marl is empty.",
        .valueLog = u"Number of retrys set to %d.",
        .logValueOnEveryPath = false,
    };
    retries = GetDefaultRetries();
    return ReadIntegerItem(kItem, applicationId, client, retries);
}

bool PolicyManager::GetAMRetryDelay(const std::u16string& applicationId, MarlClient client,
                                    DWORD& delay) {
    static constexpr IntegerItem kItem = {
        .function = u"Messaging::PolicyManager::GetAMRetryDelay",
        .item = u"amretrydelay",
        .perApplication = true,
        .queryLog = u"query string for amretrydelay: %s.",
        .noTextLog = u"amretrydelay settings from Marl is empty.",
        .failedLog = u"Failed to read amretrydelay, error code: 0x%08X",
        .emptyLog = u"amretrydelay settings from Marl is empty.",
        .valueLog = u"ZEL AM Wait time set to %d.",
        .logValueOnEveryPath = false,
    };
    delay = GetDefaultAMRetryDelay();
    return ReadIntegerItem(kItem, applicationId, client, delay);
}

bool PolicyManager::GetAMRetries(const std::u16string& applicationId, MarlClient client,
                                 DWORD& retries) {
    static constexpr IntegerItem kItem = {
        .function = u"Messaging::PolicyManager::GetAMRetries",
        .item = u"amretrymaxcount",
        .perApplication = true,
        .queryLog = u"query string for amretrymaxcount: %s.",
        .noTextLog = u"amretrymaxcount settings from Marl is empty.",
        .failedLog = u"Failed to read amretrymaxcount, error code: 0x%08X",
        .emptyLog = u"amretrymaxcount settings from Marl is empty.",
        .valueLog = u"Number of AM retrys set to %d.",
        .logValueOnEveryPath = false,
    };
    retries = GetDefaultAMRetries();
    return ReadIntegerItem(kItem, applicationId, client, retries);
}

bool PolicyManager::GetRequestTimeout(MarlClient client, DWORD& timeout) {
    static constexpr IntegerItem kItem = {
        .function = u"Messaging::PolicyManager::GetRequestTimeout",
        .item = u"request_timeout",
        .perApplication = false,
        .queryLog = u"query string for request_timeout: %s.",
        .noTextLog = u"request_timeout settings from Marl is not found",
        .failedLog = u"Failed to read request_timeout, error code: 0x%08X",
        .emptyLog = u"request_timeout settings from Marl is empty.",
        .valueLog = u"Request Timeout value : %d",
        .logValueOnEveryPath = true,
    };
    timeout = GetDefaultRequestTimeout();
    // perApplication is false, so the empty id never enters the path and cannot be refused.
    return ReadIntegerItem(kItem, std::u16string(), client, timeout);
}

// Shared by both track getters as a class member, so GetMessageTrackAsStored can copy it and
// change one field.
const PolicyManager::TextItem PolicyManager::kTrackItem = {
    .function = u"Messaging::PolicyManager::GetMessageTrack",
    .item = u"track",
    .queryLog = u"query string to get track: %s.",
    .emptyLog = u"Track settings from policy is empty",
    .valueLog = u"The track value found in policy is %s",
    .lowerCase = true,
};

PolicyItemResult PolicyManager::GetMessageTrack(const std::u16string& applicationId,
                                                MarlClient client, std::u16string& track) {
    return ReadTextItem(kTrackItem, applicationId, client, track);
}

PolicyItemResult PolicyManager::GetMessageTrackAsStored(const std::u16string& applicationId,
                                                        MarlClient client, std::u16string& track) {
    // Same path and log texts as GetMessageTrack; only the lower-casing is off, so a stored Beta
    // comes back as Beta instead of beta.
    TextItem item = kTrackItem;
    item.lowerCase = false;
    return ReadTextItem(item, applicationId, client, track);
}

PolicyItemResult PolicyManager::GetMessagePriority(const std::u16string& applicationId,
                                                   MarlClient client, std::u16string& priority) {
    static constexpr TextItem kItem = {
        .function = u"Messaging::PolicyManager::GetMessagePriority",
        .item = u"priority",
        .queryLog = u"query string to get priority: %s.",
        .emptyLog = u"Priority settings from policy is empty",
        .valueLog = u"The priority value found in policy is %s",
        .lowerCase = false,
    };
    return ReadTextItem(kItem, applicationId, client, priority);
}

PolicyItemResult PolicyManager::GetTtlCallFrequency(const std::u16string& applicationId,
                                                    MarlClient client, DWORD& frequency) {
    static constexpr TextItem kItem = {
        .function = u"Messaging::PolicyManager::GetTtlCallFrequency",
        .item = u"ttl_call_frequency",
        .queryLog = u"query string to get ttl frequency: %s.",
        .emptyLog = u"ttl_call_frequency settings from policy is empty",
        .valueLog = u"The TTLFrequency value found in policy is %s",
        .lowerCase = false,
    };
    std::u16string text;
    const PolicyItemResult result = ReadTextItem(kItem, applicationId, client, text);
    // On every other status frequency is left alone, so the caller's value stands.
    if (result.status == kStatusSuccess) {
        frequency = policytext::LeadingDecimal(text);
    }
    return result;
}

// Shared by both CheckCategoryEnabled overloads, so its log lines name that function for either
// one. Missing text and a failed HRESULT both give kStatusPolicyMarlFailed; empty text gives
// kStatusPolicyEmptyValue.
PolicyItemResult PolicyManager::ReadCategoryItem(const std::u16string& path,
                                                 const char16_t* queryLog, const char16_t* emptyLog,
                                                 const MarlClient& client) {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::CheckCategoryEnabled";
    ZEL_LOG(LevelNormal, kFunction, queryLog, path);
    ItemAnswer answer = AskItem(client, path);
    // Checked before the HRESULT, so a null client is logged as a disabled category.
    if (!answer.hasText) {
        ZEL_LOG(LevelError, kFunction, u"Category is disabled.");
        return {false, answer.result, kStatusPolicyMarlFailed};
    }
    if (FAILED(answer.result)) {
        ZEL_LOG(LevelError, kFunction, u"Failed to read category, error code: 0x%08X",
                answer.result);
        return {false, answer.result, kStatusPolicyMarlFailed};
    }
    if (answer.text.empty()) {
        ZEL_LOG(LevelError, kFunction, emptyLog);
        return {false, answer.result, kStatusPolicyEmptyValue};
    }
    // The first member is true only when the lower-cased text is exactly 1: 1 enables, while 0,
    // true or 01 do not.
    text::ToLowerInPlace(answer.text);
    return {answer.text == u"1", answer.result, kStatusSuccess};
}

PolicyItemResult PolicyManager::CheckCategoryEnabled(const std::u16string& category,
                                                     const std::u16string& applicationId,
                                                     MarlClient client) {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::CheckCategoryEnabled";
    // An empty category is refused first, since it would leave an empty segment between
    // message_categories and enabled.
    if (category.empty() || RefuseInPath(category, kFunction) ||
        RefuseInPath(applicationId, kFunction)) {
        return {false, 0, kStatusPolicyInvalidInput};
    }
    const std::u16string path =
        ItemPath(applicationId, u"message_categories." + category + u".enabled");
    return ReadCategoryItem(path, u"query string for category policy: %s",
                            u"Category settings from Marl is empty.", client);
}

// Builds a text that names the category and application. For category news and id app it gives "
// Category: news, application: app."; with an empty category it gives " Application: app.".
std::u16string PolicyManager::DisabledCategoryNames(const std::u16string& category,
                                                    const std::u16string& applicationId) {
    // The names come from a command line: a long one is cut, as for any log line of it.
    constexpr size_t kLongestName = 128;
    const std::u16string application = Ambertide::text::LogExcerpt(applicationId, kLongestName);
    if (category.empty()) {
        return u" Application: " + application + u".";
    }
    return u" Category: " + Ambertide::text::LogExcerpt(category, kLongestName) +
           u", application: " + application + u".";
}

// Reads policy_general_settings.<id>.context_scheduled_task and judges it with the same rule as a
// category flag.
PolicyItemResult PolicyManager::CheckCategoryEnabled(const std::u16string& applicationId,
                                                     MarlClient client) {
    if (RefuseInPath(applicationId, u"Messaging::PolicyManager::CheckCategoryEnabled")) {
        return {false, 0, kStatusPolicyInvalidInput};
    }
    return ReadCategoryItem(ItemPath(applicationId, u"context_scheduled_task"),
                            u"query string for category: %s",
                            u"context_scheduled_task settings from Marl is empty.", client);
}

DWORD PolicyManager::GetCacheIntegrityParamKeys(const std::u16string& applicationId,
                                                MarlClient client, CacheIntegrityKeyMap& keys) {
    constexpr const char16_t* kFunction = u"Messaging::PolicyManager::GetCacheIntegrityParamKeys";
    ZEL_LOG(LevelNormal, kFunction, u"GetCacheIntegrityParamKeys");
    // Cleared first, so each early return leaves an empty map; a failure inside the parse can
    // leave earlier keys in it.
    keys.clear();
    if (applicationId.empty()) {
        ZEL_LOG(LevelError, kFunction, u"Error, Invalid parameter. Empty APPID");
        return ERROR_INVALID_PARAMETER;
    }
    if (!client) {
        ZEL_LOG(LevelError, kFunction, u"Error, Invalid parameter. MarlClient is null");
        return ERROR_INVALID_PARAMETER;
    }
    const UniqueBstr appId = UniqueBstr::FromTextOrThrow(Constants::kMessagingApplicationId);
    UniqueBstr policy;
    // Fetches the whole policy document for the messaging application; applicationId is used only
    // afterwards, to pick its object inside that document.
    const HRESULT hr = client->GetPolicy(appId.Get(), policy.Out());
    if (FAILED(hr)) {
        LogException(u"PolicyManager", kFunction, __LINE__, u"12000008", u"Error",
                     u"Failed to get ZEL policy. HRESULT: %0X", hr);
        // A failed fetch and an empty document both return kErrorPolicyMissing, the same code as a
        // policy that lists no keys.
        return kErrorPolicyMissing;
    }
    const std::u16string text = policy.ToText();
    if (text.empty()) {
        LogException(u"PolicyManager", kFunction, __LINE__, u"12000008", u"Error",
                     u"Error. ZEL Policy is found empty.");
        return kErrorPolicyMissing;
    }
    return PopulateCacheIntegrityParamKeys(text, applicationId, keys);
}

// Expects {policy_general_settings: {<applicationId>: {cache_integrity_params: [{key: text,
// serve_stale: bool}, ...]}}}. Any wrong shape returns ERROR_INVALID_DATA through report, while an
// empty array returns kErrorPolicyMissing instead.
DWORD PolicyManager::PopulateCacheIntegrityParamKeys(const std::u16string& policy,
                                                     const std::u16string& applicationId,
                                                     CacheIntegrityKeyMap& keys) {
    constexpr const char16_t* kFunction =
        u"Messaging::PolicyManager::_populateCacheIntegrityParamKeys";
    // Logs through LogException at the line carried by format and returns ERROR_INVALID_DATA, so
    // each check can fail in a single statement.
    const auto report = [&](Ambertide::FormatAt format, const auto&... args) {
        LogException(u"PolicyManager", kFunction, format.line, u"12000008", u"Error", format.text,
                     args...);
        return static_cast<DWORD>(ERROR_INVALID_DATA);
    };
    Quillon::json::Document document;
    // A document that parses but is not an object is rejected as well.
    if (!Quillon::json::ParseText(document, policy) || !document.IsObject()) {
        return report(u"Error parsing ZEL policy JSON.");
    }
    const Quillon::json::Value* general = Quillon::json::FindMember(document, kGeneralSettings);
    if (general == nullptr || !general->IsObject()) {
        return report(u"Error in ZEL policy. Missing object %s.", kGeneralSettings);
    }
    // The application object is looked up by the id as given.
    const Quillon::json::Value* application = Quillon::json::FindMember(*general, applicationId);
    if (application == nullptr || !application->IsObject()) {
        return report(u"Error in ZEL policy. Missing object %s", applicationId);
    }
    const Quillon::json::Value* params =
        Quillon::json::FindMember(*application, kCacheIntegrityParams);
    if (params == nullptr || !params->IsArray()) {
        return report(u"Error in ZEL policy. Error reading object %s", kCacheIntegrityParams);
    }
    if (params->Empty()) {
        ZEL_LOG(LevelError, kFunction, u"Cache Integrity params not present in policy.");
        return kErrorPolicyMissing;
    }
    // Elements are stored as they are read, so a bad element stops the loop with the earlier keys
    // already in the map.
    for (const Quillon::json::Value& element : params->GetArray()) {
        std::u16string key;
        // key must be a string member and serve_stale a boolean; either one missing or of another
        // type ends the parse.
        if (!getJsonStringMember(element, u"key", key)) {
            return report(u"Error. Missing attribute %s in %s", u"key", kCacheIntegrityParams);
        }
        const Quillon::json::Value* serveStale = Quillon::json::FindMember(element, u"serve_stale");
        if (serveStale == nullptr || !serveStale->IsBool()) {
            return report(u"Error. Missing attribute %s in %s", u"serve_stale",
                          kCacheIntegrityParams);
        }
        // A repeated key keeps the serve_stale of its last occurrence.
        keys[key] = serveStale->GetBool();
    }
    return ERROR_SUCCESS;
}

}  // namespace Messaging

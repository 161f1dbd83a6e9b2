// The cache query and content answers of the vault module object.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <objbase.h>
#include <oleauto.h>

#include "diagnostics/exception/AutoCOMController.h"
#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "foundation/com/ComPtr.h"
#include "framework/bus/MessageOriginator.h"
#include "foundation/registry/QnRegAPI.h"
#include "marl.h"
#include "messaging/json/JSONFormatter.h"
#include "messaging/product/ZelRegistry.h"
#include "modules/vault/module/CVessoryModuleImpl.h"
#include "modules/vault/module/ModuleReport.h"
#include "foundation/logging/FormatAt.h"
#include "messaging/json/MessageNames.h"

using vault_module::Report;

using ETWLogging::LevelInformation;

namespace {

// Returned by BuildQueryCacheReply for viewer text that is not JSON, and quoted as the code in
// onGetContent's reports of an unreadable payload.
constexpr DWORD kErrorInvalidData = ERROR_INVALID_DATA;

// Reinterprets the code as signed before printing, so 0xFFFFFFFF is logged to analytics as "-1"
// rather than "4294967295".
std::u16string Signed(DWORD value) {
    return helper::ToWString(std::to_string(static_cast<int32_t>(value)));
}

// Reads the members in order; false at the first missing or non-string one.
bool ReadStrings(const Quillon::JSONFormatter& document,
                 std::initializer_list<std::pair<const char16_t*, std::u16string*>> members) {
    // Members read before the failing one stay written in their targets; callers treat the whole
    // request as unreadable anyway.
    for (const auto& [name, value] : members) {
        if (!document.GetString(name, *value)) {
            return false;
        }
    }
    return true;
}

// All seven members are required strings; ParseGetContentRequest reads the same seven before its
// own three.
bool ReadQueryCacheMembers(const Quillon::JSONFormatter& document, QueryCacheRequest& request) {
    return ReadStrings(document, {{u"caller", &request.caller},
                                  {u"appid", &request.appid},
                                  {u"culture", &request.culture},
                                  {u"category", &request.category},
                                  {u"eventtype", &request.eventtype},
                                  {u"productstate", &request.productstate},
                                  {u"productstatus", &request.productstatus}});
}

// A count as the log's 32-bit number.
DWORD Count(size_t count) {
    // Clamps at 4294967295 so a larger size_t is not wrapped when logged.
    return static_cast<DWORD>(std::min<size_t>(count, std::numeric_limits<DWORD>::max()));
}

// What a request's contextinfo gave as dynamic content.
enum class DynamicContent {
    Read,          // pairs read (possibly none)
    None,          // not JSON, or no array of objects under "dynamiccontent"
    BeyondBounds,  // more or longer pairs than a request may carry; none taken
};

// Nothing reaches dynamicContent unless every pair passes the bounds, because pairs are first
// gathered in found and merged only at the end. A pair lacking a string "placeholder" or "value"
// is skipped, not refused.
DynamicContent ReadDynamicContent(const std::u16string& contextInfo,
                                  std::map<std::u16string, std::u16string>& dynamicContent) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::ParseDynamicContent";
    Quillon::JSONFormatter context;
    std::vector<Quillon::JSONFormatter> pairs;
    if (!context.Parse(contextInfo) || !context.GetObjectArray(u"dynamiccontent", pairs)) {
        return DynamicContent::None;
    }
    // The count is checked before any pair is read, so an oversized array is refused without
    // looking at its members.
    if (pairs.size() > kMaxDynamicContentPairs) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Refused dynamic content of %lu pairs; at most %lu are served",
                Count(pairs.size()), Count(kMaxDynamicContentPairs));
        return DynamicContent::BeyondBounds;
    }
    std::map<std::u16string, std::u16string> found;
    for (const Quillon::JSONFormatter& pair : pairs) {
        std::u16string placeholder;
        std::u16string value;
        if (!pair.GetString(u"placeholder", placeholder) || !pair.GetString(u"value", value)) {
            continue;
        }
        // Lengths are counted in UTF-16 code units. One oversized pair refuses the whole array,
        // including pairs already accepted.
        if (placeholder.size() > kMaxDynamicPlaceholderLength ||
            value.size() > kMaxDynamicValueLength) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Refused dynamic content with a placeholder of %lu or a value of %lu "
                    u"characters; at most %lu and %lu are served",
                    Count(placeholder.size()), Count(value.size()),
                    Count(kMaxDynamicPlaceholderLength), Count(kMaxDynamicValueLength));
            return DynamicContent::BeyondBounds;
        }
        // Example: [{"placeholder":"a","value":"1"},{"placeholder":"a","value":"2"}] leaves a =
        // "1".
        found.emplace(std::move(placeholder), std::move(value));  // the first value holds
    }
    // merge moves only keys absent from dynamicContent; duplicates stay behind in found and are
    // dropped with it.
    dynamicContent.merge(found);  // a placeholder already present keeps its value
    return DynamicContent::Read;
}

}  // namespace

VaultLane CVessoryModuleImpl::LaneOf(const Ostrand::Message& message) {
    // Root's (this process's user's) requests, as the bus stamped them, read on a connection no
    // other user's request holds.
    return Ostrand::isTrustedOriginator(message) ? VaultLane::Root : VaultLane::Others;
}

// False when the text is not JSON or any of the seven query members is missing or not a string.
bool CVessoryModuleImpl::ParseQueryCacheRequest(const std::u16string& json,
                                                QueryCacheRequest& request) {
    Quillon::JSONFormatter document;
    return document.Parse(json) && ReadQueryCacheMembers(document, request);
}

// The three extra members must be strings, but contextinfo need not hold JSON: only a BeyondBounds
// result fails the parse.
bool CVessoryModuleImpl::ParseGetContentRequest(const std::u16string& json,
                                                GetContentRequest& request) {
    Quillon::JSONFormatter document;
    if (!document.Parse(json) || !ReadQueryCacheMembers(document, request) ||
        !ReadStrings(document, {{u"alertid", &request.alertid},
                                {u"viewertype", &request.viewertype},
                                {u"contextinfo", &request.contextinfo}})) {
        return false;
    }
    // A context that is not JSON still leaves a request to serve; one that carries more dynamic
    // content than a request may is refused as a request that cannot be read.
    return ReadDynamicContent(request.contextinfo, request.dynamicContent) !=
           DynamicContent::BeyondBounds;
}

// Stricter than ParseGetContentRequest: context text that is not JSON, or has no "dynamiccontent"
// array, returns false here.
bool CVessoryModuleImpl::ParseDynamicContent(
    const std::u16string& contextInfo, std::map<std::u16string, std::u16string>& dynamicContent) {
    return ReadDynamicContent(contextInfo, dynamicContent) == DynamicContent::Read;
}

std::shared_ptr<Messaging::Facilitator> CVessoryModuleImpl::MakeFacilitatorForApp(
    const std::u16string& applicationId) {
    return parts_.makeFacilitator(applicationId);
}

// Leaves action empty, yet returns 0, when ZEL or the request's category is disabled; onQueryCache
// then keeps its default "show".
DWORD CVessoryModuleImpl::GetActionCode(const QueryCacheRequest& request, std::u16string& action) {
    action.clear();
    const std::shared_ptr<Messaging::Facilitator> facilitator =
        MakeFacilitatorForApp(request.appid);
    if (!facilitator) {
        return ERROR_CREATE_FAILED;  // no facilitator
    }
    if (facilitator->IsZELEnabled() && facilitator->IsCategoryEnabled(request.category)) {
        // "suppress" when ZEL controls the category, else "show".
        action = facilitator->IsControlledByZel(request.category) ? u"suppress" : u"show";
    }
    return 0;
}

// viewers is filled only from a successful, non-empty read. Content-not-provided analytics are
// logged for every empty result, failures included, unless the facade flagged policy as disabling
// it.
DWORD CVessoryModuleImpl::GetViewerTypes(const QueryCacheRequest& request,
                                         std::u16string& viewers) {
    viewers.clear();
    std::string stored;
    bool disabled = false;
    const DWORD result = parts_.facade->GetViewers(request, stored, &disabled);
    if (result == 0 && !stored.empty()) {
        viewers = helper::ToWString(stored);
    }
    // Policy switched the application or category off: nothing was missing from the vault.
    if (viewers.empty() && !disabled) {
        parts_.analytics->LogVessoryContentNotProvided(
            request.caller, u"NA", request.culture, request.eventtype, request.category, u"NA",
            request.productstate, request.productstatus, Signed(result));
    }
    return result;
}

// viewers is JSON text as stored in the vault. On a parse failure out is left untouched. The reply
// carries only "actioncode" and "viewers"; any other stored member is dropped.
DWORD CVessoryModuleImpl::BuildQueryCacheReply(const std::u16string& actionCode,
                                               const std::u16string& viewers, std::u16string& out) {
    Quillon::JSONFormatter stored;
    if (!stored.Parse(viewers)) {
        return kErrorInvalidData;
    }
    // A missing member or one that is not an array gives no viewers; an array gives its
    // strings up to the first element that is not one.
    std::vector<std::u16string> list;
    stored.GetStringArray(u"viewers", list);
    Quillon::JSONFormatter reply;
    reply.AddString(u"actioncode", actionCode);
    reply.AddStringArray(u"viewers", list);
    out = reply.Serialize();
    return 0;
}

// A null message returns MODULE_STATUS_DATA_ERROR without a reply. Any other request is answered,
// falling back to "show" with an empty viewer list when the payload is empty or unreadable.
Ostrand::ModuleStatus CVessoryModuleImpl::onQueryCache(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::onQueryCache";
    ZEL_LOG(LevelInformation, kFunction, u"In CVessoryModuleImpl::onQueryCache");
    if (!message) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid message handle is received");
        return MODULE_STATUS_DATA_ERROR;
    }
    AutoCOMController com;
    std::u16string actionCode = u"show";
    std::u16string viewers = u"{\"viewers\":[]}";
    const std::u16string& payload = message->getPayload();
    ZEL_LOG(LevelInformation, kFunction, u"In CVessoryModuleImpl::onQueryCache payload %s",
            payload);
    QueryCacheRequest request;
    if (payload.empty()) {
        Report(kFunction, u"onQueryCache - Empty message payload. Code: wzReqJson is empty");
    } else if (!ParseQueryCacheRequest(payload, request)) {
        Report(kFunction, u"onQueryCache - Unable to parse JSON payload");
    } else {
        request.lane = LaneOf(*message);
        std::u16string action;
        // A failed action lookup is treated like an empty action, so the default "show" stands and
        // viewers are still looked up.
        const DWORD actionResult = GetActionCode(request, action);
        if (actionResult != 0) {
            Report(kFunction, u"Error getting action code. Code: %d", actionResult);
            action.clear();
        }
        ZEL_LOG(LevelInformation, kFunction, u"In CVessoryModuleImpl::onQueryCache ActionCode %s",
                action);
        if (!action.empty()) {
            actionCode = action;
        }
        // Viewers are read only for "show"; a "suppress" answer always carries the empty list.
        if (actionCode == u"show") {
            std::u16string found;
            const DWORD viewerResult = GetViewerTypes(request, found);
            if (viewerResult != 0) {
                Report(kFunction, u"Error getting viewer types. Code: %d", viewerResult);
            }
            // A failed or empty viewer read keeps the default {"viewers":[]}.
            if (!found.empty()) {
                viewers = found;
            }
            ZEL_LOG(LevelInformation, kFunction, u"In CVessoryModuleImpl::onQueryCache Viewers %s",
                    viewers);
        }
    }
    std::u16string reply;
    const DWORD built = BuildQueryCacheReply(actionCode, viewers, reply);
    // Reached only when the stored viewer text is not JSON; the caller then gets "{}" without
    // actioncode or viewers.
    if (built != 0) {
        reply = u"{}";
        Report(kFunction, u"Error in preparing query cache response. Code %d", built);
    }
    ZEL_LOG(LevelInformation, kFunction, u"In CVessoryModuleImpl::onQueryCache Final reply %s",
            reply);
    return Reply(kFunction, message, Messaging::MessageName::kCacheReply, reply);
}

// Writes the serialized reply to out and also returns a copy of it.
std::u16string CVessoryModuleImpl::BuildContentReply(std::u16string& out,
                                                     const std::u16string& sessionId,
                                                     const std::u16string& alertId,
                                                     const std::u16string& viewerType,
                                                     const std::u16string& content) {
    Quillon::JSONFormatter reply;
    reply.AddString(u"sessionid", sessionId);
    reply.AddString(u"alertid", alertId);
    reply.AddString(u"viewertype", viewerType);
    reply.AddString(u"content", content);
    out = reply.Serialize();
    return out;
}

// An injected getClientId takes precedence over COM. Every failure yields an empty id, which
// GetContentForRequest passes on as an empty clientId.
std::u16string CVessoryModuleImpl::GetMarlClientId(const std::u16string& applicationId) {
    if (parts_.getClientId) {
        return parts_.getClientId(applicationId);
    }
    // The calling thread may already live in either apartment: join it rather than fail.
    AutoCOMController com;
    if (!com.IsInitialized()) {
        return {};
    }
    Ambertide::com::ComPtr<IMarlService> service;
    if (FAILED(CoCreateInstance(CLSID_MarlService, nullptr, CLSCTX_ALL, IID_IMarlService,
                                service.ReleaseAndGetVoidAddressOf())) ||
        !service) {
        return {};
    }
    // Allocated with an explicit length so the id is copied as sized. A failed allocation skips
    // the service call.
    BSTR id = SysAllocStringLen(applicationId.data(), static_cast<UINT>(applicationId.size()));
    BSTR clientId = nullptr;
    std::u16string result;
    if (id != nullptr && SUCCEEDED(service->GetClientId(id, &clientId)) && clientId != nullptr) {
        result.assign(clientId, SysStringLen(clientId));
    }
    // Both strings are freed on every path after allocation; SysFreeString ignores null.
    SysFreeString(clientId);
    SysFreeString(id);
    return result;
}

// An injected reader takes precedence. A registry error or an empty last-sync value both give an
// empty version.
std::string CVessoryModuleImpl::ReadCacheContentVersion(const std::u16string& applicationId) {
    if (parts_.readCacheContentVersion) {
        return parts_.readCacheContentVersion(applicationId);
    }
    Messaging::Utilities::ZelRegistry registry(std::make_shared<Ostrand::QnRegAPI>());
    std::u16string version;
    if (registry.GetLastSync(applicationId, version) != 0 || version.empty()) {
        return {};
    }
    return helper::ToUTF8(version);
}

// Outputs are cleared first, so a failure leaves them empty unless set below. A fresh UUID is made
// as the session id on each call.
DWORD CVessoryModuleImpl::GetContentForRequest(const GetContentRequest& request,
                                               std::u16string& content, std::u16string& sessionId,
                                               std::u16string& alertId) {
    content.clear();
    sessionId.clear();
    alertId.clear();
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::GetContentForRequest";
    const std::u16string clientId = GetMarlClientId(request.appid);
    // A text that is not UTF-16 (an unpaired surrogate) is taken as empty text; however many
    // a request carries (64 dynamic pairs of them), the request reports them once.
    size_t unconverted = 0;
    // Counts conversions that failed, so one report covers them all.
    const auto utf8 = [&unconverted](const std::u16string& text) {
        std::optional<std::string> converted = helper::TryToUTF8(text);
        unconverted += converted ? 0 : 1;
        return converted ? std::move(*converted) : std::string();
    };
    ContentCollationParams params;
    params.sessionId = helper::CreateUUIDString();
    params.clientId = utf8(clientId);
    params.cacheContentVersion = ReadCacheContentVersion(request.appid);
    params.alertId = utf8(request.alertid);
    params.contextInfo = utf8(request.contextinfo);
    // Two placeholders that both fail to convert both become "" here, and the second is dropped by
    // emplace.
    for (const auto& [placeholder, value] : request.dynamicContent) {
        params.dynamicContent.emplace(utf8(placeholder), utf8(value));
    }
    if (unconverted != 0) {
        Report(kFunction, u"Failed to convert %lu texts of the content request; taken as empty",
               Count(unconverted));
    }
    // The alert and session ids are returned even when the content read then fails.
    alertId = request.alertid;
    sessionId = helper::ToWString(params.sessionId);
    std::string collated;
    bool disabled = false;
    const DWORD result = parts_.facade->GetContent(request, params, collated, &disabled);
    // Content counts as provided only from a read that succeeded.
    if (result == 0 && !collated.empty()) {
        content = helper::ToWString(collated);
        parts_.analytics->LogVessoryContentProvided(
            request.caller, alertId, sessionId, request.culture, request.eventtype,
            request.category, request.viewertype, request.productstate, request.productstatus);
    } else if (!disabled) {
        parts_.analytics->LogVessoryContentNotProvided(
            request.caller, alertId, request.culture, request.eventtype, request.category,
            request.viewertype, request.productstate, request.productstatus, Signed(result));
    }
    return result;
}

// A null message returns MODULE_STATUS_DATA_ERROR with no reply; every other request gets a
// content reply, empty when nothing could be served.
Ostrand::ModuleStatus CVessoryModuleImpl::onGetContent(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::onGetContent";
    ZEL_LOG(LevelInformation, kFunction, u"In CVessoryModuleImpl::onGetContent");
    if (!message) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid message handle is received");
        return MODULE_STATUS_DATA_ERROR;
    }
    // The content's audit asks the service platform through COM, so the apartment is held for
    // the whole answer; the connectivity question joins it.
    AutoCOMController com;
    const std::u16string& payload = message->getPayload();
    ZEL_LOG(LevelInformation, kFunction, u"CVessoryModuleImpl::onGetContent payload: %s", payload);
    std::u16string content;
    std::u16string sessionId;
    std::u16string alertId;
    // "Legacy" is answered when the payload is empty or unreadable, or when the request names no
    // viewer type.
    std::u16string viewerType = u"Legacy";
    GetContentRequest request;
    if (payload.empty()) {
        Report(kFunction, u"onGetContent - Empty message payload. Code: %d", kErrorInvalidData);
    } else if (!ParseGetContentRequest(payload, request)) {
        Report(kFunction, u"onGetContent - Error in parsing JSON request. Code: %d",
               kErrorInvalidData);
    } else {
        request.lane = LaneOf(*message);
        ZEL_LOG(LevelInformation, kFunction, u"In CVessoryModuleImpl::onGetContent. ViewerType: %s",
                request.viewertype);
        // An empty viewertype skips the content read entirely, so the reply carries empty session,
        // alert and content.
        if (!request.viewertype.empty()) {
            viewerType = request.viewertype;
            const DWORD result = GetContentForRequest(request, content, sessionId, alertId);
            // Content is cleared on failure, but the session and alert ids filled by
            // GetContentForRequest still go into the reply.
            if (result != 0) {
                content.clear();
                Report(kFunction, u"onGetContent - Error in getting content. Code: %d", result);
            } else {
                ZEL_LOG(LevelInformation, kFunction,
                        u"In CVessoryModuleImpl::onGetContent. Content: %s", content);
            }
        }
    }
    std::u16string reply;
    // The return value is not needed: the reply is taken from reply itself.
    BuildContentReply(reply, sessionId, alertId, viewerType, content);
    ZEL_LOG(LevelInformation, kFunction, u"In CVessoryModuleImpl::onGetContent. Final Response: %s",
            reply);
    return Reply(kFunction, message, Messaging::MessageName::kContentReply, reply);
}

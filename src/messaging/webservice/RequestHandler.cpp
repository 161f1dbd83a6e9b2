/*
 * Works with the Marl client on behalf of the messaging service. It reads policy items, the device
 * id and service base URL, and the device's security tokens, and it trims an application context
 * down to the keys a policy lists. Initialize stores the application id that the policy lookups
 * build on, so GetPolicySettings with a middle part and FilterAppContext need Initialize to run
 * first. Failures are logged. When a Marl call fails in the app-info or token reads, it also goes
 * to analytics with the HRESULT in hexadecimal. The zelhelper functions fetch an application's
 * context JSON and flatten its string members into dotted keys.
 */
#include "messaging/webservice/RequestHandler.h"

#include <zelmachine.h>

#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueBstr.h"
#include "foundation/text/WideFormat.h"
#include "messaging/policy/PolicyText.h"
#include "messaging/json/JsonMemberReaders.h"
#include "messaging/json/JsonText.h"
#include "messaging/text/TextHelpers.h"
#include "messaging/policy/PolicySettingsKeys.h"
#include "messaging/Utilities.h"

namespace Messaging {
namespace {

using Ambertide::com::UniqueBstr;
using Ambertide::com::UniqueSafeArray;

constexpr char16_t kGetPolicySettings[] = u"Messaging::RequestHandler::GetPolicySettings";
constexpr char16_t kGetDeviceAppInfo[] = u"Messaging::RequestHandler::GetDeviceAppInfo";
constexpr char16_t kGetDeviceSecurityTokens[] =
    u"Messaging::RequestHandler::GetDeviceSecurityTokens";
constexpr char16_t kFilterAppContext[] = u"Messaging::RequestHandler::FilterAppContext";
// Compared without regard to case.
constexpr char16_t kMessagingServiceName[] = u"marl_farrow_messaging_v3";

// The machine's keys for the token request; false (logged, never the keys) when unreadable.
bool ReadServiceKey(DWORD which, std::u16string& key) {
    // 64 bytes are offered. The size that comes back is taken as the key's length, and each byte
    // becomes one UTF-16 unit, so keys are read as single-byte text.
    char buffer[64];
    DWORD size = sizeof buffer;
    const DWORD error = ZelGetServiceKey(which, buffer, &size);
    if (error != ERROR_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceSecurityTokens,
                u"Failed to read the service key %lu from the machine settings, error: %lu", which,
                error);
        return false;
    }
    key.assign(buffer, buffer + size);
    return true;
}

// Reads one text cell of the token array: column, row. An array of anything but texts has no
// readable cell.
bool GetTokenCell(SAFEARRAY* array, LONG column, LONG row, std::u16string& text) {
    VARTYPE type = VT_EMPTY;
    // Checking the element type first keeps SafeArrayGetElement from writing a non-BSTR element
    // into cell.
    if (FAILED(SafeArrayGetVartype(array, &type)) || type != VT_BSTR) {
        return false;
    }
    LONG index[2] = {column, row};
    BSTR cell = nullptr;
    if (FAILED(SafeArrayGetElement(array, index, &cell))) {
        return false;
    }
    // SafeArrayGetElement hands back a copy of the string; UniqueBstr frees that copy once the
    // text is taken.
    UniqueBstr owned(cell);
    text = owned.ToText();
    return true;
}

}  // namespace

// Only analytics gets a default. A null Marl client or connection is kept as it is: Initialize
// refuses it, and the Marl calls meet a null client as E_POINTER.
RequestHandler::RequestHandler(std::shared_ptr<Ostrand::MarlClientAPI> marl,
                               std::shared_ptr<HTTPConnection> connection,
                               std::shared_ptr<AnalyticsWrapper> analytics)
    : marl_(std::move(marl)),
      connection_(std::move(connection)),
      analytics_(analytics ? std::move(analytics) : std::make_shared<AnalyticsWrapper>()) {}

bool RequestHandler::Initialize(const std::u16string& applicationId) {
    constexpr char16_t kFunction[] = u"Messaging::RequestHandler::Initialize";
    // An empty id fails without a log entry.
    if (applicationId.empty()) {
        return false;
    }
    if (!marl_) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Marl client is null");
        return false;
    }
    if (!marl_->IsInitialized()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Marl client is not initialized");
        return false;
    }
    if (!connection_) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"HTTPConnection is null");
        return false;
    }
    // The id is stored only after every check passes, so a failed call keeps the earlier id.
    applicationId_ = applicationId;
    return true;
}

PolicyStatus RequestHandler::GetPolicySettings(PolicyStatus& status, std::u16string& value,
                                               const std::u16string& prefix,
                                               const std::u16string& middle,
                                               const std::u16string& category,
                                               const std::u16string& suffix) {
    // A "." in the id or category would reach another policy item than the one asked for.
    if (prefix.empty() || (!middle.empty() && !policytext::IsPathPart(applicationId_)) ||
        !policytext::IsPathPart(category)) {
        ZEL_LOG(ETWLogging::LevelError, kGetPolicySettings,
                u"Invalid input in GetPolicySettings (%s)", prefix);
        // Rejected input makes no Marl call; status holds HRESULT 0 and the invalid-input code,
        // and value is left as passed.
        status = {0, kStatusPolicyInvalidInput};
        return status;
    }
    // For example, prefix P, id A, middle M, category C and suffix S give "PAM.CS". Without a
    // middle the id is left out ("P.CS"); without a category the suffix is dropped too ("PAM").
    std::u16string item = prefix;
    if (!middle.empty()) {
        item += applicationId_ + middle;
    }
    if (!category.empty()) {
        item += u"." + category;
        if (!suffix.empty()) {
            item += suffix;
        }
    }
    // E_POINTER stands when there is no Marl client, so that case ends as a Marl failure, like a
    // failed call.
    HRESULT hr = E_POINTER;
    UniqueBstr answer;
    if (marl_) {
        hr = marl_->GetPolicyItem(
            UniqueBstr::FromTextOrThrow(Constants::kMessagingApplicationId).Get(),
            UniqueBstr::FromTextOrThrow(item).Get(), answer.Out());
    }
    int32_t code = kStatusPolicyMarlFailed;
    if (SUCCEEDED(hr) && answer) {
        // An answer that is present but has zero length gets its own status, distinct from a
        // failed call; value changes only on success.
        if (answer.Length() != 0) {
            value = answer.ToText();
            code = kStatusSuccess;
        } else {
            ZEL_LOG(ETWLogging::LevelError, kGetPolicySettings,
                    u"Policy settings from Marl is empty.");
            code = kStatusPolicyEmptyValue;
        }
    } else {
        ZEL_LOG(ETWLogging::LevelError, kGetPolicySettings,
                u"Failed to read settings for %s category from the policy.", category);
    }
    // The returned status is the one written to the out parameter: the HRESULT first, the status
    // code second.
    status = {hr, code};
    return status;
}

PolicyStatus RequestHandler::GetPolicySettings(PolicyStatus& status, std::u16string& value,
                                               const std::u16string& category,
                                               const std::u16string& suffix) {
    // The default keys put the categories part in the middle, so this form always includes the
    // application id.
    const PolicySettingsKeys keys;
    return GetPolicySettings(status, value, keys.policyPrefix, keys.categoriesPart, category,
                             suffix);
}

std::u16string RequestHandler::GetMarlLastError() {
    return marl_ ? marl_->GetLastErrorText() : u"Not available";
}

bool RequestHandler::GetDeviceAppInfo(std::u16string& clientId, std::u16string& baseUrl) {
    const std::u16string request = std::u16string(u"{\"application_id\":\"") +
                                   Constants::kMessagingApplicationId + u"\", \"op\":\"get\"}";
    UniqueBstr reply;
    const HRESULT hr =
        marl_ ? marl_->GetAppInfo(UniqueBstr::FromTextOrThrow(request).Get(), reply.Out())
              : E_POINTER;
    if (FAILED(hr)) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo, u"GetAppInfo failed with result 0x%08X",
                static_cast<DWORD>(hr));
        analytics_->LogMarlFailed(
            u"MarlClientAPI GetAppInfo failed on RequestHandler::GetDeviceAppInfo",
            GetMarlLastError(), Utilities::ToHexString(hr));
        return false;
    }
    if (!reply) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo, u"AppInfo response is null");
        return false;
    }
    if (reply.Length() == 0) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo, u"AppInfo response is empty");
        return false;
    }
    Quillon::json::Document document;
    if (!Quillon::json::ParseText(document, reply.ToText())) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo, u"AppInfo JSON is invalid");
        return false;
    }
    // The reply must be a non-empty JSON array; a single object is refused.
    if (!document.IsArray() || document.Empty()) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo,
                u"AppInfo JSON is not in expected format");
        return false;
    }
    // Only the first element describes this device.
    const Quillon::json::Value& device = document[0];
    std::u16string deviceId;
    if (!getJsonStringMember(device, u"deviceid", deviceId)) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo, u"Unable to get JSON element: deviceid");
        return false;
    }
    const Quillon::json::Value* urls = Quillon::json::FindMember(device, u"urls");
    if (urls == nullptr) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo, u"Unable to get JSON element: urls");
        return false;
    }
    if (!urls->IsArray()) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo,
                u"AppInfo urls member JSON is not as expected");
        return false;
    }
    // Entries without a service name or primary URL are logged and skipped. The first entry that
    // names the messaging service and has a URL wins.
    for (const auto& entry : urls->GetArray()) {
        std::u16string serviceName;
        if (!getJsonStringMember(entry, u"service_name", serviceName)) {
            ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo,
                    u"Unable to get JSON element: service_name");
            continue;
        }
        text::ToLowerInPlace(serviceName);
        if (serviceName != kMessagingServiceName) {
            continue;
        }
        std::u16string primaryUrl;
        if (!getJsonStringMember(entry, u"primary_url", primaryUrl)) {
            ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo,
                    u"Unable to get JSON element: primary_url");
            continue;
        }
        // The outputs are written only here, so every failure leaves clientId and baseUrl as
        // passed.
        clientId = deviceId;
        baseUrl = primaryUrl;
        return true;
    }
    ZEL_LOG(ETWLogging::LevelError, kGetDeviceAppInfo, u"Unable to find service");
    return false;
}

bool RequestHandler::GetDeviceSecurityTokens(TokenList& tokens) {
    std::u16string appKey;
    std::u16string sharedKey;
    // Both keys must be read; ReadServiceKey has already logged whichever one failed.
    if (!ReadServiceKey(ZEL_SERVICE_KEY_APPLICATION, appKey) ||
        !ReadServiceKey(ZEL_SERVICE_KEY_SHARED, sharedKey)) {
        return false;
    }
    // The request carries the keys: it is never logged.
    const std::u16string request = u"{\"method\": \"get\",\"appkey\":\"" + appKey +
                                   u"\",\"sharedkey\":\"" + sharedKey +
                                   u"\",\"security_version\":\"V1\",\"security_type\":\"1\"}";
    UniqueSafeArray array;
    const HRESULT hr =
        marl_ ? marl_->GetTokens(UniqueBstr::FromTextOrThrow(request).Get(), array.Out())
              : E_POINTER;
    if (FAILED(hr)) {
        // The report carries only the fixed message, Marl's last error text and the HRESULT in
        // hexadecimal, never the request.
        analytics_->LogMarlFailed(
            u"MarlClientAPI GetTokens failed on RequestHandler::GetDeviceSecurityTokens",
            GetMarlLastError(), Utilities::ToHexString(hr));
        return false;
    }
    if (!array) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceSecurityTokens, u"GetTokens token array is null");
        return false;
    }
    // The array is read as a table. Dimension 1 must have bounds 0..1, and dimension 2 runs over
    // the rows. Each row's column 0 is read as a name and column 1 as its value.
    const UINT dimensions = SafeArrayGetDim(array.Get());
    if (dimensions != 2) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceSecurityTokens,
                u"GetTokens array is invalid, wrong dimensions: %d", static_cast<int>(dimensions));
        return false;
    }
    LONG columnLow = 0, columnHigh = 0, rowLow = 0, rowHigh = 0;
    SafeArrayGetLBound(array.Get(), 1, &columnLow);
    SafeArrayGetUBound(array.Get(), 1, &columnHigh);
    // Any other column bounds are refused, for example 0..2 or 1..2.
    if (columnLow != 0 || columnHigh != 1) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceSecurityTokens,
                u"GetTokens array is invalid, wrong dimension 1 upper/lower bounds: %d, %d",
                columnLow, columnHigh);
        return false;
    }
    SafeArrayGetLBound(array.Get(), 2, &rowLow);
    SafeArrayGetUBound(array.Get(), 2, &rowHigh);
    if (rowLow != 0 && rowLow < rowHigh) {
        ZEL_LOG(ETWLogging::LevelError, kGetDeviceSecurityTokens,
                u"GetTokens array is invalid, wrong dimension 2 upper/lower bounds: %d, %d", rowLow,
                rowHigh);
        return false;
    }
    // Rows are collected apart from tokens, so a bad cell anywhere leaves the caller's list
    // untouched.
    TokenList read;
    for (LONG row = rowLow; row <= rowHigh; ++row) {
        std::u16string name;
        std::u16string value;
        if (!GetTokenCell(array.Get(), 0, row, name)) {
            ZEL_LOG(ETWLogging::LevelError, kGetDeviceSecurityTokens,
                    u"Failed to get token name from array of tokens");
            return false;
        }
        if (!GetTokenCell(array.Get(), 1, row, value)) {
            ZEL_LOG(ETWLogging::LevelError, kGetDeviceSecurityTokens,
                    u"Failed to get token value from array of tokens");
            return false;
        }
        // Pairs are appended in row order.
        read.emplace_back(std::move(name), std::move(value));
    }
    tokens = std::move(read);
    return true;
}

bool RequestHandler::FilterAppContext(Context& context) {
    // Having nothing to filter counts as success: the context is left as it is and the call
    // returns true.
    if (applicationId_.empty() || context.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFilterAppContext,
                u"Not a valid application ID or application context is empty nothing to filter");
        return true;
    }
    const PolicySettingsKeys keys;
    PolicyStatus status{0, 0};
    std::u16string filterKeys;
    // With the suffix as the middle part and no category, the item is the prefix, the application
    // id and the suffix run together.
    GetPolicySettings(status, filterKeys, keys.policyPrefix, keys.contextQueryKeysSuffix, u"", u"");
    // A failed HRESULT, any non-success code or an empty list fails the call before anything is
    // erased. Without a list, nothing is filtered; the context is not emptied.
    if (status.first < 0 || status.second != kStatusSuccess || filterKeys.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFilterAppContext,
                u"Failed to get filter keys from Marl policy");
        return false;
    }
    // Entries whose key does not stand whole in the policy text are removed; the match is
    // case-sensitive.
    std::erase_if(context,
                  [&](const auto& entry) { return !IsListedKey(filterKeys, entry.first); });
    return true;
}

bool RequestHandler::IsListedKey(const std::u16string& list, const std::u16string& key) {
    // Keys are listed with any separator between them; a key counts only where it stands whole,
    // so "os" does not let "o" or "s" through and "a.b.c" does not let "a.b" through.
    const auto isKeyCharacter = [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'.' || c == u'_' || c == u'-';
    };
    // An empty key is never listed, whatever the list holds.
    if (key.empty()) {
        return false;
    }
    // Every occurrence is tried, not just the first. For example, with list "hostname,os" and key
    // "os", the hit at 1 fails because 'h' precedes it. The next hit, at 9, follows ',' and ends
    // the list, so it stands whole.
    for (size_t at = list.find(key); at != std::u16string::npos; at = list.find(key, at + 1)) {
        const size_t end = at + key.size();
        if ((at == 0 || !isKeyCharacter(list[at - 1])) &&
            (end == list.size() || !isKeyCharacter(list[end]))) {
            return true;
        }
    }
    return false;
}

}  // namespace Messaging

namespace zelhelper {
namespace {

constexpr char16_t kGetAppContext[] = u"zelhelper::GetAppContext";

}  // namespace

// Walks an object depth first. A nested object extends the key with "." and its member name,
// string members reach the sink, and numbers, booleans, null and arrays are skipped. For example,
// {"a":{"b":"x"},"c":1} gives one entry: "a.b" = "x".
void FlattenStrings(const Quillon::json::Value& object, const std::u16string& prefix,
                    const FlatEntrySink& sink) {
    if (!object.IsObject()) {
        return;
    }
    for (const auto& member : object.GetObject()) {
        const std::u16string name(member.name.GetString(), member.name.GetStringLength());
        // An empty prefix marks the top level, so top-level names get no leading dot.
        std::u16string key = prefix.empty() ? name : prefix + u"." + name;
        if (member.value.IsObject()) {
            FlattenStrings(member.value, key, sink);
        } else if (member.value.IsString()) {
            sink(std::move(key),
                 std::u16string(member.value.GetString(), member.value.GetStringLength()));
        }
    }
}

void ReadAppContext(const std::shared_ptr<Ostrand::MarlClientAPI>& marl,
                    const std::u16string& applicationId, const FlatEntrySink& sink) {
    // No Marl call is made for an empty id.
    if (applicationId.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kGetAppContext,
                u"Failed to fetch application context, empty application ID");
        return;
    }
    Ambertide::com::UniqueBstr answer;
    const HRESULT hr =
        marl ? marl->GetAppContext(Ambertide::com::UniqueBstr::FromTextOrThrow(applicationId).Get(),
                                   answer.Out())
             : E_POINTER;
    // A null Marl client is met as E_POINTER and ends here, with the same log as a failed call.
    if (FAILED(hr)) {
        ZEL_LOG(ETWLogging::LevelError, kGetAppContext, u"Failed to get application context");
        return;
    }
    // An answer of zero length means no context is set; nothing reaches the sink.
    if (answer.Length() == 0) {
        ZEL_LOG(ETWLogging::LevelError, kGetAppContext, u"Application doesn't have context set");
        return;
    }
    const std::u16string text = answer.ToText();
    Quillon::json::Document document;
    // Only a JSON object is flattened; an array or scalar is refused like invalid JSON.
    if (!Quillon::json::ParseText(document, text) || !document.IsObject()) {
        // The context holds enrollment data: only its size is logged.
        ZEL_LOG(ETWLogging::LevelError, kGetAppContext, u"Invalid application context %s",
                Ambertide::text::Format(u"(%lu characters, not shown)",
                                        static_cast<DWORD>(text.size())));
        return;
    }
    FlattenStrings(document, u"", sink);
}

void GetAppContext(const std::shared_ptr<Ostrand::MarlClientAPI>& marl,
                   const std::u16string& applicationId, Messaging::Context& context) {
    // Nothing is cleared first; each flattened pair is emplaced into context as it comes.
    ReadAppContext(marl, applicationId, [&context](std::u16string&& key, std::u16string&& value) {
        context.emplace(std::move(key), std::move(value));
    });
}

}  // namespace zelhelper

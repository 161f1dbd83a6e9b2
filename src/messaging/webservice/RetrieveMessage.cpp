// The exchange with the message web service: RequestHandler::RetrieveMessageImpl, its entry
// forms, and the error information it leaves for callers that report failures.
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/url/Url.h"
#include "messaging/policy/PolicySettingsKeys.h"
#include "messaging/webservice/RequestHandler.h"

namespace Messaging {
namespace {

// Method name given to every log line and exception report here, so they all name
// RetrieveMessageImpl whichever entry form was called.
constexpr char16_t kRetrieve[] = u"Messaging::RequestHandler::RetrieveMessageImpl";
// Response header whose value becomes the digest; an answer without it leaves the digest empty.
constexpr char16_t kDigestHeader[] = u"x-zelcache";
constexpr uint16_t kDefaultHttpsPort = 443;

// What the error information of one failure holds besides the fixed entries.
struct FailureRecord {
    // When null, FillErrorInfo builds the id from "22000" followed by the decimal HTTP status, so
    // a 503 answer yields "22000503".
    const char16_t* errorId;  // null: "22000" and the HTTP status
    const char16_t* methodName;
    const char16_t* component;
    const char16_t* message;
    // Whether the client id and the "Message Retrieval" stage are added to AdditionalInfo; the
    // token and URL failures go without them.
    bool withClientId;
};

// Any code not listed, kStatusUnknownAnswer included, takes the default record, whose error id is
// built from the HTTP status.
FailureRecord RecordOf(uint32_t result) {
    switch (result) {
        case kStatusNoTokens:
            return {u"12000005", u"RetrieveMessage::GetSecurityTokens",
                    u"Messaging/RetrieveMessage", u"&message=Failed to get security tokens", false};
        case kStatusBadUrl:
            return {u"11000002", u"MessageRetriever::_BreakUpURL",
                    u"RequestHandler/RetrieveMessage", u"&message=Failed to break up URL", false};
        case kStatusNoConnection:
            return {u"12000001", u"HTTPConnection::Connect", u"RequestHandler/RetrieveMessage",
                    u"&message=Failed to establish HTTP connection", true};
        case kStatusExchangeFailed:
            return {u"12000003", u"HTTPConnection::Request", u"RequestHandler/RetrieveMessage",
                    u"&message=Failed to make HTTP request", true};
        default:
            return {nullptr, u"HTTPConnection::Request", u"RequestHandler/RetrieveMessage",
                    u"&message=Received an unknown status code", true};
    }
}

// Fills the caller's error information for a failed retrieval. "AdditionalInfo" is appended to;
// the other entries replace what the map held.
void FillErrorInfo(ErrorInfo& info, uint32_t result, const std::u16string& clientId,
                   uint16_t httpStatus) {
    const FailureRecord record = RecordOf(result);
    // For kStatusNoConnection this gives "12000001"; for the default record with status 404 it
    // gives "22000404". The other callers pass status 0, which only the default case would read.
    info[u"ErrorId"] =
        record.errorId != nullptr
            ? std::u16string(record.errorId)
            : u"22000" + Ambertide::text::Format(u"%lu", static_cast<DWORD>(httpStatus));
    info[u"MethodName"] = record.methodName;
    info[u"Component"] = record.component;
    std::u16string additional = record.message;
    if (record.withClientId) {
        // Entries are "&name=value" pieces, so repeated failures filled into one map keep
        // concatenating into one query-like string.
        additional += u"&client_id=" + clientId + u"&stage=" + u"Message Retrieval";
    }
    info[u"AdditionalInfo"] += additional;
    info[u"CreatedBy"] = u"RetrieveMessage";
    info[u"Priority"] = u"1";
    info[u"Severity"] = u"Critical";
}

// The message text of a 200 body; empty (after an analytics event and an exception report) when
// the bytes are not UTF-8.
std::u16string DecodeBody(const std::vector<BYTE>& body, AnalyticsWrapper& analytics) {
    // The view borrows the vector's storage and must not outlive body; the caller frees those
    // bytes only after this returns.
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    std::optional<std::u16string> text = helper::TryToWString(bytes);
    if (text) {
        return std::move(*text);
    }
    const std::u16string label =
        u"Failed to convert received message. Error invalid UTF-8 byte sequence";
    analytics.LogMessageContentEmpty(label);
    LogException(u"" __FILE_NAME__, kRetrieve, __LINE__, u"12000008", u"Error", u"%s", label);
    return {};
}

void ReadDigest(const HTTPResponse& response, std::u16string& digest) {
    // Overwrites digest on every call; an absent header gives empty text, which is only logged and
    // not treated as a failure.
    digest = GetResponseHeader(response.rawHeaders, kDigestHeader);
    if (digest.empty()) {
        ZEL_LOG(ETWLogging::LevelNormal, kRetrieve, u"No message digest for cache is available");
    }
}

}  // namespace

// The full form forwards unchanged; being virtual, it and RetrieveMessageImpl can each be
// overridden on their own.
uint32_t RequestHandler::RetrieveMessage(const Context& context, const EventCodes& eventCodes,
                                         const std::u16string& category,
                                         const std::u16string& environmentEvent,
                                         int32_t* retryCount,
                                         const std::u16string& environmentState,
                                         std::u16string& content, std::u16string& digest,
                                         ErrorInfo& errorInfo, uint16_t* status) {
    return RetrieveMessageImpl(context, eventCodes, category, environmentEvent, retryCount,
                               environmentState, content, digest, errorInfo, status);
}

bool RequestHandler::RetrieveMessage(const Context& context, const EventCodes& eventCodes,
                                     std::u16string& content, ErrorInfo& errorInfo,
                                     uint16_t* status) {
    // A local count lets this form call the pointer-taking one; the request then carries a retry
    // count of 0.
    int32_t retryCount = 0;
    // The empty category skips the policy check; only kStatusSuccess (a 200 or 204 answer) maps to
    // true, every other code to false.
    return RetrieveMessage(context, eventCodes, u"", u"", &retryCount, u"", content, errorInfo,
                           status) == kStatusSuccess;
}

uint32_t RequestHandler::RetrieveMessage(const Context& context, const EventCodes& eventCodes,
                                         const std::u16string& category,
                                         const std::u16string& environmentEvent,
                                         int32_t* retryCount,
                                         const std::u16string& environmentState,
                                         std::u16string& content, ErrorInfo& errorInfo,
                                         uint16_t* status) {
    // Scratch digest that receives the x-zelcache value and is dropped on return.
    std::u16string digest;
    return RetrieveMessageImpl(context, eventCodes, category, environmentEvent, retryCount,
                               environmentState, content, digest, errorInfo, status);
}

bool RequestHandler::RetrieveMessage(const Context& context, std::u16string& content,
                                     ErrorInfo& errorInfo, uint16_t* status) {
    return RetrieveMessage(context, EventCodes{}, content, errorInfo, status);
}

uint32_t RequestHandler::RetrieveMessageImpl(const Context& context, const EventCodes& eventCodes,
                                             const std::u16string& category,
                                             const std::u16string& environmentEvent,
                                             int32_t* retryCount,
                                             const std::u16string& environmentState,
                                             std::u16string& content, std::u16string& digest,
                                             ErrorInfo& errorInfo, uint16_t* status) {
    // Reset first so a value from an earlier retrieval never survives; only a failed Request sets
    // it again.
    transportError_ = 0;
    MessageQuery query;
    std::u16string baseUrl;
    // The client id goes straight into the query; unlike the later failures, this one returns
    // without filling errorInfo.
    if (!GetDeviceAppInfo(query.clientId, baseUrl)) {
        ZEL_LOG(ETWLogging::LevelError, kRetrieve, u"Failed to Gather App Information");
        return kStatusNoAppInfo;
    }
    TokenList tokens;
    if (!GetDeviceSecurityTokens(tokens)) {
        ZEL_LOG(ETWLogging::LevelError, kRetrieve, u"Failed to get security tokens");
        // Status 0 is enough: this record has its own error id.
        FillErrorInfo(errorInfo, kStatusNoTokens, query.clientId, 0);
        return kStatusNoTokens;
    }
    if (!category.empty()) {
        const PolicySettingsKeys keys;
        PolicyStatus policy{0, 0};
        std::u16string enabled;
        // For category "X" this reads "policy_general_settings." + application id +
        // ".message_categories.X" + enabledSuffix.
        GetPolicySettings(policy, enabled, category, keys.enabledSuffix);
        // Only an exact match of falseText disables the category; a failed read or any other
        // value, empty included, lets the request go on.
        if (policy.first == 0 && policy.second == kStatusSuccess) {
            if (enabled == keys.falseText) {
                return kStatusCategoryDisabled;
            }
        } else {
            ZEL_LOG(ETWLogging::LevelError, kRetrieve,
                    u"Failed to read zel_enabled_message_categories from the policy.");
        }
    }
    query.eventCodes = eventCodes;
    query.category = category;
    query.context = context;
    // The platform context is merged after the caller's copy, so keys the caller supplied keep
    // their values.
    zelhelper::GetAppContext(marl_, applicationId_, query.context);
    if (!FilterAppContext(query.context)) {
        // Without the policy's list, enrollment data it may not allow stays home: only the
        // caller's own context is sent.
        query.context = context;
    }
    query.environmentEvent = environmentEvent;
    // A null retry count is sent as 0.
    query.retryCount = retryCount != nullptr ? *retryCount : 0;
    query.environmentState = environmentState;
    const MessageUrl url = BuildMessageUrl(baseUrl, query);
    ZEL_LOG(ETWLogging::LevelNormal, kRetrieve, u"Attached context URL: %s", url.redacted);

    // The service is reached over https only, on the port the address names (443 by default).
    Ambertide::CUrlObj<Ambertide::CUrlImpl::WinHttpUrlParser> parts(url.url);
    // An address that parses but is not https still fails with kStatusBadUrl; the log text tells
    // the two cases apart.
    const bool parsed = parts.Parse();
    if (!parsed || parts.GetScheme() != INTERNET_SCHEME_HTTPS) {
        ZEL_LOG(ETWLogging::LevelError, kRetrieve,
                parsed ? u"Refused a service address that is not https: %s"
                       : u"Failed to break up URL: %s",
                url.redacted);
        FillErrorInfo(errorInfo, kStatusBadUrl, query.clientId, 0);
        // Set after FillErrorInfo so the rejected address, in its redacted form, is reported too.
        errorInfo[u"Url"] = url.redacted;
        return kStatusBadUrl;
    }
    const DWORD port = parts.GetPortNumber();
    // A missing connection object is reported the same as a failed Connect, with
    // kStatusNoConnection.
    if (!connection_ ||
        connection_->Connect(parts.GetHostName(),
                             port != 0 ? static_cast<uint16_t>(port) : kDefaultHttpsPort,
                             true) != HTTP_CONNECTION_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, kRetrieve, u"Failed to establish HTTP connection");
        FillErrorInfo(errorInfo, kStatusNoConnection, query.clientId, 0);
        return kStatusNoConnection;
    }
    // From here on every result, success or failure, leaves the redacted URL in errorInfo.
    errorInfo[u"Url"] = url.redacted;

    // Host and port already went to Connect; the request target is the path followed by the extra
    // info (the query part).
    HTTPRequest request(u"get", parts.GetUrlPath() + parts.GetExtraInfo());
    // Each token pair becomes one header, in the order GetDeviceSecurityTokens gave them.
    for (const auto& [name, value] : tokens) {
        request.AddHeader(name, value);
    }
    HTTPResponse response;
    if (connection_->Request(request, response) != HTTP_CONNECTION_SUCCESS) {
        // Taken before Disconnect so the value belongs to the failed exchange.
        transportError_ = connection_->LastTransportError();
        ZEL_LOG(ETWLogging::LevelError, kRetrieve, u"Failed to make HTTP request");
        // Keeps the connection connected only during a retrieval; the result of this Disconnect is
        // not checked.
        connection_->Disconnect();
        FillErrorInfo(errorInfo, kStatusExchangeFailed, query.clientId, 0);
        return kStatusExchangeFailed;
    }
    // After a completed exchange a failed disconnect is only a warning; the answer is still used.
    if (connection_->Disconnect() != HTTP_CONNECTION_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelWarning, kRetrieve, u"Failed to Disconnect the http connection");
    }
    // Written for every answered exchange, unknown codes included; a failure before this point
    // leaves *status untouched.
    if (status != nullptr) {
        *status = response.status;
    }
    switch (response.status) {
        case 200:
            ZEL_LOG(ETWLogging::LevelNormal, kRetrieve, u"Possible message available");
            // An empty 200 body leaves content as the caller had it and still returns
            // kStatusSuccess.
            if (!response.body.empty()) {
                std::u16string text = DecodeBody(response.body, *analytics_);
                // A message answer may be megabytes: its bytes go as soon as they are text.
                std::vector<BYTE>().swap(response.body);
                // Text that could not be decoded leaves content unchanged, yet the result stays
                // kStatusSuccess.
                if (!text.empty()) {
                    content = std::move(text);
                } else {
                    ZEL_LOG(ETWLogging::LevelWarning, kRetrieve,
                            u"No message available. Message possibly lost");
                }
            }
            ReadDigest(response, digest);
            return kStatusSuccess;
        // No message: content is untouched, but the digest is still read for the cache.
        case 204:
            ReadDigest(response, digest);
            return kStatusSuccess;
        // Any other status, such as 500, goes to FillErrorInfo with that status, giving error id
        // "22000500".
        default:
            ZEL_LOG(ETWLogging::LevelError, kRetrieve, u"Received an unknown status code: %d",
                    static_cast<int>(response.status));
            FillErrorInfo(errorInfo, kStatusUnknownAnswer, query.clientId, response.status);
            return kStatusUnknownAnswer;
    }
}

}  // namespace Messaging

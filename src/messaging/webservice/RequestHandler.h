// One message request to the message web service: gathers the service address and client id,
// the security tokens and the application context from the service platform, builds the request
// URL, sends one GET over the handler's HTTP connection and turns the answer into the message
// text, the cache digest, the HTTP status and a result code. One thread at a time, with COM
// initialised on it; the connection is connected only during a retrieval.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "messaging/MessagingStatus.h"
#include "messaging/http/HTTPConnection.h"
#include "messaging/json/JsonText.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/policy/PolicySettingsKeys.h"
#include "messaging/webservice/MessageUrl.h"

namespace Messaging {

using Context = std::unordered_map<std::u16string, std::u16string>;
using EventCodes = std::unordered_set<std::u16string>;
using TokenList = std::vector<std::pair<std::u16string, std::u16string>>;
// The HRESULT of the platform call, then a policy status (kStatus*).
using PolicyStatus = std::pair<int32_t, int32_t>;
using ErrorInfo = std::map<std::u16string, std::u16string>;

class RequestHandler {
public:
    // An empty analytics wrapper is replaced by a new one; the other two are kept as given.
    RequestHandler(std::shared_ptr<Ostrand::MarlClientAPI> marl,
                   std::shared_ptr<HTTPConnection> connection,
                   std::shared_ptr<AnalyticsWrapper> analytics = nullptr);
    virtual ~RequestHandler() = default;
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // True when the handler is ready for the application; the id is stored only then.
    virtual bool Initialize(const std::u16string& applicationId);

    virtual uint32_t RetrieveMessage(const Context& context, const EventCodes& eventCodes,
                                     const std::u16string& category,
                                     const std::u16string& environmentEvent, int32_t* retryCount,
                                     const std::u16string& environmentState,
                                     std::u16string& content, std::u16string& digest,
                                     ErrorInfo& errorInfo, uint16_t* status);
    // Without category, environment event or state; true exactly for kStatusSuccess.
    virtual bool RetrieveMessage(const Context& context, const EventCodes& eventCodes,
                                 std::u16string& content, ErrorInfo& errorInfo, uint16_t* status);

    // Reads one policy item of the messaging application: prefix, then (when middle is not
    // empty) the stored application id and middle, then "." and the category, then the suffix
    // (both only with a category).
    virtual PolicyStatus GetPolicySettings(PolicyStatus& status, std::u16string& value,
                                           const std::u16string& prefix,
                                           const std::u16string& middle,
                                           const std::u16string& category,
                                           const std::u16string& suffix);
    // The same with the prefix "policy_general_settings." and the middle ".message_categories".
    virtual PolicyStatus GetPolicySettings(PolicyStatus& status, std::u16string& value,
                                           const std::u16string& category,
                                           const std::u16string& suffix);

    // The platform client's last error text; "Not available" without a client.
    virtual std::u16string GetMarlLastError();

    virtual uint32_t RetrieveMessageImpl(const Context& context, const EventCodes& eventCodes,
                                         const std::u16string& category,
                                         const std::u16string& environmentEvent,
                                         int32_t* retryCount,
                                         const std::u16string& environmentState,
                                         std::u16string& content, std::u16string& digest,
                                         ErrorInfo& errorInfo, uint16_t* status);

    // The full form less the digest.
    virtual uint32_t RetrieveMessage(const Context& context, const EventCodes& eventCodes,
                                     const std::u16string& category,
                                     const std::u16string& environmentEvent, int32_t* retryCount,
                                     const std::u16string& environmentState,
                                     std::u16string& content, ErrorInfo& errorInfo,
                                     uint16_t* status);

    // The "from-current-context?" request: no event codes.
    bool RetrieveMessage(const Context& context, std::u16string& content, ErrorInfo& errorInfo,
                         uint16_t* status);

    // The client id and the messaging service's base address from the application information.
    bool GetDeviceAppInfo(std::u16string& clientId, std::u16string& baseUrl);
    // The security tokens, one request header each.
    bool GetDeviceSecurityTokens(TokenList& tokens);
    // Keeps the entries whose key stands whole in the policy's list of context query keys;
    // false (context unchanged) when that list cannot be read.
    bool FilterAppContext(Context& context);
    // Whether key stands whole in list: bounded by its ends or by characters that cannot be
    // part of a key (anything but letters, digits, ".", "_" and "-").
    static bool IsListedKey(const std::u16string& list, const std::u16string& key);

    const std::u16string& GetApplicationId() const { return applicationId_; }

    // After a retrieval: the WinHTTP error its exchange failed with when the service could not
    // be reached or did not answer (12029, 12007, 12002 …; HTTPConnection::LastTransportError),
    // else 0.
    virtual DWORD LastTransportError() const { return transportError_; }

private:
    std::u16string applicationId_;
    std::shared_ptr<Ostrand::MarlClientAPI> marl_;
    std::shared_ptr<HTTPConnection> connection_;
    std::shared_ptr<AnalyticsWrapper> analytics_;
    DWORD transportError_ = 0;
};

}  // namespace Messaging

namespace zelhelper {

// Receives one flattened entry: the dotted key and the text.
using FlatEntrySink = std::function<void(std::u16string&& key, std::u16string&& value)>;

// Hands every string member of the object, at any depth and in document order, to the sink,
// its key being the member names joined by "." after the prefix (when not empty). Numbers,
// booleans, null and arrays are left out.
void FlattenStrings(const Quillon::json::Value& object, const std::u16string& prefix,
                    const FlatEntrySink& sink);

// Reads the application's context from the platform and hands its flattened entries to the
// sink; a level-4 line says why nothing came (empty id, failed call, empty or unusable text;
// the context itself is never logged).
void ReadAppContext(const std::shared_ptr<Ostrand::MarlClientAPI>& marl,
                    const std::u16string& applicationId, const FlatEntrySink& sink);

// Adds the application's context from the platform, flattened to dotted keys of its string
// leaves, to the context; existing entries win.
void GetAppContext(const std::shared_ptr<Ostrand::MarlClientAPI>& marl,
                   const std::u16string& applicationId, Messaging::Context& context);

}  // namespace zelhelper

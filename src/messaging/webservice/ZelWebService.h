// The message-fetching entry of the messaging services: asks the message web service for a
// message of one request (the runner's parsed parameters) through the request handler, adding
// the application id and the installed vault version to the query, and reports a retrieved
// message to analytics. One caller on one thread; callers make their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "messaging/params/MessagingParams.h"
#include "messaging/service/MessageInfo.h"
#include "messaging/product/ZelRegistry.h"
#include "messaging/webservice/RequestHandler.h"
#include "messaging/webservice/ServiceParts.h"

namespace Messaging {

class ZelWebService {
public:
    enum Result : uint32_t {
        kAsked = 0,            // a message may or may not have come
        kHandlerRefused = 1,   // the handler did not accept the application id
        kRetrievalFailed = 4,  // the retrieval's result was not success
        kNoApplicationId = 5,
    };

    ZelWebService(std::shared_ptr<Utilities::ZelRegistry> registry,
                  std::shared_ptr<RequestHandler> handler,
                  std::shared_ptr<AnalyticsWrapper> analytics);
    virtual ~ZelWebService() = default;

    // A web service with every collaborator built afresh (nothing is shared between calls);
    // empty, after one level-4 log line, when the service platform's client cannot be
    // initialised. `replacements` stand in for the platform client and analytics (tests).
    static std::shared_ptr<ZelWebService> getZelWebService();
    static std::shared_ptr<ZelWebService> getZelWebService(const FacilitatorParts& replacements);

    // messages gets the message's UTF-8 text appended when one came; content and digest are
    // written only when the retrieval succeeded, status whenever a response arrived.
    virtual uint32_t GetZelMessage(const MessagingParams& params, int32_t* retryCount,
                                   const std::u16string& environmentState,
                                   const std::u16string& extraEnvironmentEvent,
                                   const Context& context, std::vector<std::string>& messages,
                                   std::u16string& content, std::u16string& digest,
                                   uint16_t* status);

    void _executeAnalyticsTelemetry(const std::u16string& message);

    // After GetZelMessage gave kRetrievalFailed: the WinHTTP error of a service that could not
    // be reached or did not answer (RequestHandler::LastTransportError), else 0.
    virtual DWORD LastTransportError() const { return transportError_; }

private:
    // _executeAnalyticsTelemetry on a text it uses up (parsed in place); utf8 holds the same
    // text, for the log line of a failure.
    void ExecuteAnalyticsTelemetryInPlace(std::u16string& message, const std::string& utf8);
    void ReportRetrieved(const MessageInfo& info);

    std::shared_ptr<Utilities::ZelRegistry> registry_;
    std::shared_ptr<RequestHandler> handler_;
    std::shared_ptr<AnalyticsWrapper> analytics_;
    DWORD transportError_ = 0;
};

}  // namespace Messaging

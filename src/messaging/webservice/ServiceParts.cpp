/*
 * Builds the collaborators for one use of the messaging web service and makes request handlers
 * from them. BuildServiceParts uses the caller's factories for the platform client and analytics
 * when given, always creates the registry and a WinHTTP-backed connection, and then initialises
 * the client.
 */
#include "messaging/webservice/ServiceParts.h"

#include "messaging/http/WinHTTPSystemAPI.h"

namespace Messaging {

std::shared_ptr<RequestHandler> ServiceParts::MakeHandler() const {
    return std::make_shared<RequestHandler>(marl, connection, analytics);
}

ServiceParts BuildServiceParts(const FacilitatorParts& replacements) {
    ServiceParts parts;
    parts.registry = std::make_shared<Ostrand::QnRegAPI>();
    parts.marl = replacements.createMarlClient ? replacements.createMarlClient()
                                               : std::make_shared<Ostrand::MarlClientAPI>();
    parts.analytics = replacements.createAnalytics ? replacements.createAnalytics()
                                                   : std::make_shared<AnalyticsWrapper>();
    parts.connection =
        std::make_shared<HTTPConnection>(std::make_shared<Ostrand::WinHTTPSystemAPI>());
    // A factory that returns null leaves marl empty, so Initialize is skipped and initializeResult
    // keeps its default E_FAIL.
    if (parts.marl) {
        parts.initializeResult = parts.marl->Initialize();
    }
    return parts;
}

}  // namespace Messaging

// The collaborators that every front of the messaging services (the facilitator, the web
// service a show request fetches with) builds afresh for each use: the registry, the service
// platform's client (initialised), the analytics wrapper and the HTTP connection, from which
// the request handler is made once the caller has judged the platform's initialisation.
#pragma once

#include <functional>
#include <memory>

#include <windows.h>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "foundation/registry/QnRegAPI.h"
#include "messaging/http/HTTPConnection.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/webservice/RequestHandler.h"

namespace Messaging {

// Replacements for the collaborators that reach outside the process (tests); an empty member
// makes the usual object.
struct FacilitatorParts {
    std::function<std::shared_ptr<Ostrand::MarlClientAPI>()> createMarlClient;
    std::function<std::shared_ptr<AnalyticsWrapper>()> createAnalytics;
};

struct ServiceParts {
    std::shared_ptr<Ostrand::QnRegAPI> registry;
    std::shared_ptr<Ostrand::MarlClientAPI> marl;
    std::shared_ptr<AnalyticsWrapper> analytics;
    std::shared_ptr<HTTPConnection> connection;
    HRESULT initializeResult = E_FAIL;  // of the platform client's Initialize

    // A request handler over the platform client and the connection.
    std::shared_ptr<RequestHandler> MakeHandler() const;
};

// Builds every part and initialises the platform client (the result is in initializeResult).
// May throw std::bad_alloc.
ServiceParts BuildServiceParts(const FacilitatorParts& replacements);

}  // namespace Messaging

#include "diagnostics/ETWLogging.h"
#include "foundation/registry/QnRegAPI.h"
#include "messaging/facilitator/FacilitatorImpl.h"
#include "messaging/http/HTTPConnection.h"
#include "messaging/http/WinHTTPSystemAPI.h"
#include "messaging/marl/MarlClientAPI.h"
#include "messaging/utilities/Utilities.h"

namespace Messaging {

std::shared_ptr<Facilitator> MakeFacilitator(const std::u16string& applicationId) {
    return MakeFacilitator(applicationId, FacilitatorParts{});
}

std::shared_ptr<Facilitator> MakeFacilitator(const std::u16string& applicationId,
                                             const FacilitatorParts& parts) {
    constexpr char16_t kFunction[] = u"Messaging::MakeFacilitator";
    if (applicationId.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Supplied app id is empty, messaging facilitator creation failed");
        return nullptr;
    }
    try {
        auto registry = std::make_shared<Ostrand::QnRegAPI>();
        auto policyManager = std::make_shared<PolicyManager>(registry);
        auto winHttp = std::make_shared<Ostrand::WinHTTPSystemAPI>();
        auto connection = std::make_shared<HTTPConnection>(winHttp);
        auto marl = parts.createMarlClient ? parts.createMarlClient()
                                           : std::make_shared<Ostrand::MarlClientAPI>();
        auto analytics =
            parts.createAnalytics ? parts.createAnalytics() : std::make_shared<AnalyticsWrapper>();
        if (!registry || !policyManager || !winHttp || !connection || !marl || !analytics) {
            return nullptr;
        }
        const HRESULT hr = marl->Initialize();
        if (hr != S_OK) {
            analytics->LogMarlFailed(u"MarlClientAPI Initialize failed on MakeFacilitator",
                                     marl->GetLastErrorText(), Utilities::ToHexString(hr));
            return nullptr;
        }
        auto handler = std::make_shared<RequestHandler>(marl, connection, analytics);
        return std::make_shared<FacilitatorImpl>(applicationId, policyManager, handler, analytics);
    } catch (...) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to create messaging facilitator object");
        return nullptr;
    }
}

}  // namespace Messaging

// The facilitator over a policy manager, a request handler and an analytics wrapper, made by
// MakeFacilitator for one application id.
#pragma once

#include <memory>
#include <string>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "messaging/facilitator/Facilitator.h"
#include "messaging/policy/PolicyManager.h"
#include "messaging/webservice/RequestHandler.h"

namespace Messaging {

class FacilitatorImpl : public Facilitator {
public:
    // A given request handler is initialised with the application id at once; a handler that
    // refuses keeps no id.
    FacilitatorImpl(std::u16string applicationId, std::shared_ptr<PolicyManager> policyManager,
                    std::shared_ptr<RequestHandler> requestHandler,
                    std::shared_ptr<AnalyticsWrapper> analytics);

    bool IsServerFallbackEnabled(const std::u16string& category) override;
    bool IsControlledByZel(const std::u16string& category) override;
    bool IsCategoryEnabled(const std::u16string& category) override;
    bool IsZELEnabled() override;
    uint32_t GetLiveMessage(const std::u16string& eventType, const std::u16string& category,
                            Context context, std::u16string& message) override;
    uint32_t GetLiveMessage(const std::u16string& eventType, const std::u16string& category,
                            std::u16string& message) override;
    bool RetrieveMessage(const std::u16string& eventCode, Context context, std::u16string& content,
                         ErrorInfo& errorInfo) override;
    bool RetrieveMessage(const std::u16string& eventCode, std::u16string& content,
                         ErrorInfo& errorInfo) override;
    bool RetrieveMessage(const EventCodes& eventCodes, Context context, std::u16string& content,
                         ErrorInfo& errorInfo) override;
    bool RetrieveMessage(const EventCodes& eventCodes, std::u16string& content,
                         ErrorInfo& errorInfo) override;
    bool RetrieveMessage(const Context& context, std::u16string& content,
                         ErrorInfo& errorInfo) override;
    bool GetInstallDir(std::u16string& folder) override;
    bool GetHobrinPath(std::u16string& path) override;
    int32_t GetCohortId(int32_t& status) override;
    int32_t GetTimeoutThreshold(std::u16string category) override;
    uint32_t GetLastCadenceCallStatus(std::u16string applicationId, bool& status) override;

private:
    // Reads a category's flag item; true exactly when it holds "1". A failed read sends the
    // policy-failure analytics event labelled with operation.
    bool IsCategoryFlagSet(const std::u16string& category, const std::u16string& suffix,
                           const char16_t* operation, const char16_t* function);

    std::shared_ptr<PolicyManager> m_policyManager;
    std::shared_ptr<RequestHandler> m_requestHandler;
    std::shared_ptr<AnalyticsWrapper> m_analytics;
};

}  // namespace Messaging

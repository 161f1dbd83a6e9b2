/*
 * Builds a Facilitator for one application id from service parts and returns null, never an
 * exception, when the id is empty or any part fails.
 */
#include "diagnostics/ETWLogging.h"
#include "messaging/facilitator/FacilitatorImpl.h"
#include "messaging/Utilities.h"

namespace Messaging {

std::shared_ptr<Facilitator> MakeFacilitator(const std::u16string& applicationId) {
    // Default-constructed FacilitatorParts; BuildServiceParts decides what they yield.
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
    // Any exception from building the parts or the objects ends in a logged null result.
    try {
        ServiceParts built = BuildServiceParts(parts);
        // Without a marl client or analytics there is nothing to log the failure through, so it
        // returns null quietly.
        if (!built.marl || !built.analytics) {
            return nullptr;
        }
        // A failed Initialize is reported through analytics with the client's last error text and
        // the result in hex.
        if (built.initializeResult != S_OK) {
            built.analytics->LogMarlFailed(u"MarlClientAPI Initialize failed on MakeFacilitator",
                                           built.marl->GetLastErrorText(),
                                           Utilities::ToHexString(built.initializeResult));
            return nullptr;
        }
        auto policyManager = std::make_shared<PolicyManager>(built.registry);
        auto handler = built.MakeHandler();
        auto& analytics = built.analytics;
        return std::make_shared<FacilitatorImpl>(applicationId, policyManager, handler, analytics);
    } catch (...) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to create messaging facilitator object");
        return nullptr;
    }
}

}  // namespace Messaging

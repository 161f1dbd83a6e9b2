// The one object through which a module asks the messaging services about one application:
// whether messaging and a category are on, whether a category is controlled here or may fall
// back to the server, its time-out threshold, the cohort and last cadence status, the install
// folder and the runner's path, and message fetches (live, or with full error information).
// Used by one thread at a time, with COM initialised on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "messaging/MessagingStatus.h"
#include "messaging/webservice/RequestHandler.h"
#include "messaging/webservice/ServiceParts.h"

namespace Messaging {

class Facilitator {
public:
    explicit Facilitator(std::u16string applicationId)
        : m_applicationId(std::move(applicationId)) {}
    virtual ~Facilitator() = default;

    virtual bool IsServerFallbackEnabled(const std::u16string& category) = 0;
    virtual bool IsControlledByZel(const std::u16string& category) = 0;
    virtual bool IsCategoryEnabled(const std::u16string& category) = 0;
    virtual bool IsZELEnabled() = 0;
    // kStatusSuccess, kStatusFetchFailed, kStatusFacilitatorNoApplicationId, or a status of
    // MessagingParams::ParseParamMap (messaging/MessagingStatus.h).
    virtual uint32_t GetLiveMessage(const std::u16string& eventType, const std::u16string& category,
                                    Context context, std::u16string& message) = 0;
    virtual uint32_t GetLiveMessage(const std::u16string& eventType, const std::u16string& category,
                                    std::u16string& message) = 0;
    virtual bool RetrieveMessage(const std::u16string& eventCode, Context context,
                                 std::u16string& content, ErrorInfo& errorInfo) = 0;
    virtual bool RetrieveMessage(const std::u16string& eventCode, std::u16string& content,
                                 ErrorInfo& errorInfo) = 0;
    virtual bool RetrieveMessage(const EventCodes& eventCodes, Context context,
                                 std::u16string& content, ErrorInfo& errorInfo) = 0;
    virtual bool RetrieveMessage(const EventCodes& eventCodes, std::u16string& content,
                                 ErrorInfo& errorInfo) = 0;
    virtual bool RetrieveMessage(const Context& context, std::u16string& content,
                                 ErrorInfo& errorInfo) = 0;
    virtual bool GetInstallDir(std::u16string& folder) = 0;
    virtual bool GetHobrinPath(std::u16string& path) = 0;
    virtual int32_t GetCohortId(int32_t& status) = 0;
    virtual int32_t GetTimeoutThreshold(std::u16string category) = 0;
    virtual uint32_t GetLastCadenceCallStatus(std::u16string applicationId, bool& status) = 0;

protected:
    std::u16string m_applicationId;
};

// A facilitator with all its collaborators for the application; empty on failure.
std::shared_ptr<Facilitator> MakeFacilitator(const std::u16string& applicationId);

std::shared_ptr<Facilitator> MakeFacilitator(const std::u16string& applicationId,
                                             const FacilitatorParts& parts);

}  // namespace Messaging

// What every getter shares: the retry loop, the web request and its classification, the
// routing to the router and the vault over the bus, the user-environment report and the
// blocking of environment-event runs through the last cadence status. The trigger kinds differ
// only in the five operations left to the derived classes.
//
// A getter serves one run on the thread of the module's start; it starts no thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/HelperFunctions.h"
#include "modules/retrieval/getters/GetterParts.h"
#include "modules/retrieval/getters/IMsgGetter.h"
#include "messaging/json/MessageNames.h"

namespace Quillon::ZEL {

class CMsgGetterBase : public IMsgGetter {
public:
    static constexpr char16_t kSender[] = u"Gathwick";
    static constexpr char16_t kRouterMessage[] = u"messaging.message.received";
    static constexpr const char16_t* kDigestMessage = Messaging::MessageName::kDigestAvailable;
    // Longest wait the layer can be asked for without meaning INFINITE.
    static constexpr uint64_t kMaxWaitMs = 0xFFFFFFFE;

    explicit CMsgGetterBase(GetterParts parts);
    ~CMsgGetterBase() override;
    CMsgGetterBase(const CMsgGetterBase&) = delete;
    CMsgGetterBase& operator=(const CMsgGetterBase&) = delete;

    DWORD Initialize(const std::u16string& applicationId,
                     std::shared_ptr<Ostrand::MarlClientAPI> marlClient, DWORD retryCount,
                     DWORD retryDelay, std::u16string& errorText) override;
    DWORD BlockEnvironmentInvocation() override;
    DWORD MakeGetMessageRequest(const Messaging::MessagingParams& params) override;
    DWORD UnblockEnvironmentInvocation(DWORD result) override;
    DWORD SendUserEnvInfo() override;
    DWORD CanRun(std::u16string& errorText) override;
    DWORD MakeZelWebRequest(const Messaging::MessagingParams& params, eMsgRet& msgRet,
                            std::u16string& content, std::u16string& digest,
                            uint16_t& httpStatus) override;
    DWORD NotifyRouter(eMsgRet msgRet, std::u16string& content,
                       const std::u16string& digest) override;

    // The base's wait between rounds: false at the retry limit or when the abort event ended
    // the wait.
    DWORD DoWaitForRetryAttempt();
    bool WaitSucceeded();

    // Sends the payload as a request of that name and waits for the reply. The payload is taken
    // into the bus message: empty after it was delivered, as it was when it was not.
    DWORD RouteMessageContent(const std::u16string& name, std::u16string& payload);
    DWORD RequestEvent(const std::u16string& name, std::u16string& payload,
                       std::u16string& replyName);
    bool CheckCategoryEnabledForScheduledTask(Messaging::PolicyManager& policy,
                                              AnalyticsWrapper& analytics,
                                              const Messaging::MessagingParams& params,
                                              eMsgRet& msgRet);
    // The router message of the service's answer (UTF-8, taken over) and the context's inputs.
    bool BuildRouterMessage(std::string message, std::u16string& routerText);

    DWORD RetryAttempt() const { return retryAttempt_; }
    bool Aborted() const { return aborted_ != 0; }

protected:
    INT32 EnvState() const;
    // The analytics event of a failed bus request.
    void ReportPublishFailed(const std::u16string& label, const std::u16string& payload);

    std::u16string applicationId_;
    INT32 savedCadenceStatus_ = 1;
    Messaging::MessagingParams params_;
    DWORD retryAttempt_ = 0;
    DWORD retryCount_ = 0;
    DWORD retryDelay_ = 0;
    std::unique_ptr<Ostrand::MessageBus> busClient_;
    std::unordered_map<std::u16string, std::u16string> appContextAttributes_;
    std::shared_ptr<Ostrand::MarlClientAPI> marlClient_;
    uint8_t aborted_ = 0;
    GetterParts parts_;
};

// The analytics report of a failed bus request: the label, and the message's GUID and session
// id from the payload's "service_response" ("Not Available" when there is none).
void log_zel_message_publish_failed(AnalyticsWrapper& analytics, const std::u16string& label,
                                    const std::u16string& payload);

// A number in decimal, as the getter's logs and reports write it.
inline std::u16string Decimal(int64_t value) {
    return helper::ToWString(std::to_string(value));
}

}  // namespace Quillon::ZEL

// The web request of one execution of a show request: it fetches the message from the message
// web service (Execute), then hands it on (Publish): the message to the alert manager, the cache
// digest to the vault on the bus. Publish's result tells the sequencer what to do next: 0 done,
// 449 reschedule, 1237/71/1201 retry after the alert manager's delay, anything else drop.
//
// Three variants: CZelWebRequest fetches and publishes; CEnvironmentWebRequest also sends the
// user's environment state; CCachedContentRequest publishes what an earlier execution of the
// same show request fetched, without fetching again. A web request lives for one execution and
// runs on the sequencer thread only; it has a bus client of its own.
//
// CZelWebRequest's methods: CZelWebRequest.cpp (fetch, publish, digest and the variants) and
// CZelWebRequestPublishMessage.cpp (PublishMessage: the alert-manager conversation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <windows.h>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "framework/bus/MessageBus.h"
#include "messaging/service/MessageInfo.h"
#include "messaging/webservice/ZelWebService.h"
#include "modules/sequencer/environment/IUserEnvironmentDetector.h"
#include "modules/sequencer/request/IMsgRequest.h"
#include "modules/sequencer/request/RequestServices.h"
#include "messaging/json/MessageNames.h"

namespace Messaging {

class CZelWebRequest : public IZelWebRequest {
public:
    // Results of Publish beyond PublishMessage's own.
    static constexpr uint32_t kReschedule = 449;
    static constexpr uint32_t kNoMessage = ERROR_GEN_FAILURE;
    // Results of PublishMessage.
    static constexpr uint32_t kAlertManagerBusy = ERROR_RETRY;
    static constexpr uint32_t kUnparsable = ERROR_INTERNAL_ERROR;
    static constexpr uint32_t kNoInstanceId = ERROR_REQ_NOT_ACCEP;
    static constexpr uint32_t kNoPayload = ERROR_INVALID_DATA;
    static constexpr uint32_t kNotQueued = ERROR_CONNECTION_UNAVAIL;

    static constexpr ULONGLONG kRequestTimeout = 30000;
    static constexpr char16_t kSender[] = u"zelSequencer";
    static constexpr const char16_t* kDigestMessage = Messaging::MessageName::kDigestAvailable;

    // Without a bus client the web request makes its own (none when the bus cannot be reached:
    // every bus step then fails with its report).
    explicit CZelWebRequest(IMsgRequest& request,
                            std::unique_ptr<Ostrand::MessageBus> busClient = nullptr);
    ~CZelWebRequest() override = default;
    CZelWebRequest(const CZelWebRequest&) = delete;
    CZelWebRequest& operator=(const CZelWebRequest&) = delete;

    uint32_t Execute() override;
    uint32_t Publish() override;

    // The alert-manager conversation (CZelWebRequestPublishMessage.cpp).
    virtual bool isL3Device();
    // The payload is moved into the bus message (a show's may be megabytes).
    virtual bool SendMessageToBus(const std::u16string& name, std::u16string payload,
                                  std::u16string& replyName);
    virtual uint32_t PublishMessage();
    virtual bool requestInstance(std::u16string& instanceId);
    virtual bool PostMessageToBus(const std::u16string& name, const std::u16string& payload);
    virtual bool ParseMessage(MessageInfo& info);
    virtual std::u16string getProduct(const std::u16string& applicationId);
    virtual std::shared_ptr<ZelWebService> getWebService();

    virtual bool isServiceError();
    virtual bool isNoContent();
    virtual bool isDigestOnly();
    virtual bool isMessageOnly();
    virtual bool isMessageAndDigest();
    virtual uint32_t PublishDigest();
    virtual bool isAlertManagerIdle();
    virtual bool GetMessagePayload(const MessageInfo& info, const std::u16string& instanceId,
                                   std::u16string& payload);
    virtual bool SendAlertContent(const std::u16string& messageId, const std::u16string& instanceId,
                                  std::u16string payload);
    bool postMessage(const std::u16string& name, const std::u16string& payload) {
        return PostMessageToBus(name, payload);
    }
    virtual std::u16string getExtraParameter();

    // A message id may become part of a bus name only as 1 to 128 ASCII letters, digits, '-'
    // or '_': anything else could change the name's meaning (a '.' adds a name part).
    static bool IsSafeMessageId(const std::u16string& id);

protected:
    IMsgRequest& request() { return request_; }
    Ostrand::MessageBus* busClient() { return busClient_.get(); }
    // The detector that asks for the alert manager's queue status (a new one per question).
    virtual std::unique_ptr<IUserEnvironmentDetector> makeDetector();
    // Where publish failures are reported.
    virtual std::shared_ptr<AnalyticsWrapper> getAnalytics();

private:
    void ReportPublishFailed(const std::u16string& label, const std::u16string& result);

    IMsgRequest& request_;
    std::unique_ptr<Ostrand::MessageBus> busClient_;
    MessageInfo message_;
    // The WinHTTP error of a fetch that never reached the service (0: it answered, or none ran).
    DWORD transportError_ = 0;
};

// Sends the environment state the dispatch thread saw (without the network bit) as "env_state".
class CEnvironmentWebRequest : public CZelWebRequest {
public:
    using CZelWebRequest::CZelWebRequest;
    std::u16string getExtraParameter() override;
};

// A repeated execution: the show request still holds the message, digest and status.
class CCachedContentRequest : public CZelWebRequest {
public:
    using CZelWebRequest::CZelWebRequest;
    uint32_t Execute() override { return 0; }
};

// The web request of a show request's execution: cached content when the request already holds
// a message or digest, the environment variant for a policy or context event, else the plain
// one. None for a null request.
std::unique_ptr<IZelWebRequest> createZelWebRequest(IMsgRequest* request);

}  // namespace Messaging

/*
 * Fetches one execution's message from the message web service and hands the result on. Execute
 * stores the fetched message, digest and status on the show request. Publish reads that status and
 * content back from the request and picks one outcome: reschedule, publish the message, publish
 * the digest, publish both, or report no message. Apart from the transport error Execute keeps,
 * every later step reads the show request rather than this object. That is what lets the
 * cached-content variant, whose Execute does nothing, publish from an earlier fetch.
 * createZelWebRequest picks the variant once per execution.
 */
#include "modules/sequencer/web/CZelWebRequest.h"

#include <string>
#include <vector>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/text/LogExcerpt.h"
#include "framework/bus/MessageBusClient.h"
#include "modules/sequencer/environment/CUserEnvironmentDetector.h"

namespace Messaging {

using Ambertide::text::LogExcerpt;
using ETWLogging::LevelError;
using ETWLogging::LevelInformation;

// The request is held by reference, so it must outlive this web request. A null bus client is
// replaced by the process's shared client, which may itself be null.
CZelWebRequest::CZelWebRequest(IMsgRequest& request, std::unique_ptr<Ostrand::MessageBus> busClient)
    : request_(request), busClient_(std::move(busClient)) {
    if (!busClient_) {
        busClient_ = Ostrand::MessageBusClient::getInstance();
    }
}

std::shared_ptr<ZelWebService> CZelWebRequest::getWebService() {
    return ZelWebService::getZelWebService();
}

// Empty for the plain request; CEnvironmentWebRequest overrides it with the environment parameter
// as text.
std::u16string CZelWebRequest::getExtraParameter() {
    return std::u16string();
}

// The request's environment parameter in decimal, e.g. 5 gives "5".
std::u16string CEnvironmentWebRequest::getExtraParameter() {
    return helper::ToWString(std::to_string(request().getEnvironmentParam()));
}

// Returns 0 on every path, failures included. A failed fetch leaves the request's service result
// code unchanged and only records the transport error, so Publish decides from whatever status the
// request holds.
uint32_t CZelWebRequest::Execute() {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::Execute";
    std::shared_ptr<ZelWebService> service = getWebService();
    if (!service) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get web service instance");
        // No service: nothing on the request is touched, so Publish judges the status the request
        // already held.
        return 0;
    }
    const MessagingParams params = request_.getMessagingParams();
    const std::u16string extra = getExtraParameter();

    const std::u16string eventName = request_.getEventName();
    const std::u16string marker = request_.getRetryMarker();
    // The event name and retry marker joined by '|' when both are present, else whichever one is
    // non-empty. For example, name "boot" with marker "r2" gives "boot|r2"; an empty name with
    // marker "r2" gives "r2".
    std::u16string eventText = eventName.empty() ? marker : eventName;
    if (!eventName.empty() && !marker.empty()) {
        eventText += u"|" + marker;
    }

    // The service takes the retry count through a pointer and may change this local copy; the
    // request's own count is not updated from it here.
    int32_t retryCount = static_cast<int32_t>(request_.getRetryCount());
    const Context context;
    std::vector<std::string> messages;
    std::u16string content;
    std::u16string digest;
    uint16_t status = 0;
    const uint32_t result = service->GetZelMessage(params, &retryCount, extra, eventText, context,
                                                   messages, content, digest, &status);
    if (result != 0) {
        ZEL_LOG(LevelError, kFunction,
                u"Failed to get the message from server. Error %d, Response code %d", result,
                static_cast<uint32_t>(status));
        // Kept so Publish can log that the service was never reached.
        transportError_ = service->LastTransportError();
        return 0;
    }
    // The message is kept in UTF-8, half its UTF-16 size: the web service's UTF-8 copy of it is
    // taken over, and the UTF-16 text goes now.
    std::string message;
    // Empty content leaves the message empty. When there is exactly one UTF-8 part, it is moved
    // over as is; otherwise the UTF-16 content is converted.
    if (!content.empty()) {
        message = messages.size() == 1 ? std::move(messages.front()) : helper::ToUTF8(content);
    }
    // Swapping with empty temporaries releases these buffers now instead of at the end of the
    // method.
    std::u16string().swap(content);
    std::vector<std::string>().swap(messages);
    request_.setServiceMessage(std::move(message));
    request_.setDigest(digest);
    request_.setServiceResultCode(status);
    ZEL_LOG(LevelInformation, kFunction, u"Executed web request successfully");
    return 0;
}

// Any status other than 200 and 204 counts as an error, and Publish reschedules on it.
bool CZelWebRequest::isServiceError() {
    const uint16_t status = request_.getServiceResultCode();
    return status != 200 && status != 204;
}

bool CZelWebRequest::isNoContent() {
    return request_.getServiceResultCode() == 204 && request_.getDigest().empty();
}

bool CZelWebRequest::isDigestOnly() {
    return request_.getServiceResultCode() == 204 && !request_.getDigest().empty();
}

bool CZelWebRequest::isMessageOnly() {
    return request_.getServiceResultCode() == 200 && !request_.getServiceMessage().empty();
}

// This check builds on isMessageOnly. So a 200 with a digest but an empty message matches none of
// Publish's cases and ends in kNoMessage.
bool CZelWebRequest::isMessageAndDigest() {
    return isMessageOnly() && !request_.getDigest().empty();
}

// The order of the checks matters: isMessageOnly is also true when a digest is present. Testing
// message-and-digest first is what gets both published.
uint32_t CZelWebRequest::Publish() {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::Publish";
    if (isServiceError()) {
        ZEL_LOG(LevelError, kFunction, u"Received a service error reschedule the request");
        if (transportError_ != 0) {
            // No answer came: the line above is the service's code path, not its answer.
            const uint32_t delayMs = request_.getRescheduleDelay();
            ZEL_LOG(LevelError, kFunction,
                    u"The message service could not be reached (error %lu); the next try is in "
                    u"%lu s",
                    transportError_, static_cast<DWORD>((uint64_t(delayMs) + 999) / 1000));
        }
        return kReschedule;
    }
    if (isNoContent()) {
        ZEL_LOG(LevelInformation, kFunction, u"No message received from server");
        return 0;
    }
    if (isMessageAndDigest()) {
        ZEL_LOG(LevelInformation, kFunction, u"Received both message and digest");
        // The digest is published whatever PublishMessage returned, and its own result is ignored.
        // The message's result alone is what the sequencer acts on.
        const uint32_t result = PublishMessage();
        PublishDigest();
        return result;
    }
    if (isMessageOnly()) {
        ZEL_LOG(LevelInformation, kFunction, u"Received message alone");
        return PublishMessage();
    }
    if (isDigestOnly()) {
        ZEL_LOG(LevelInformation, kFunction, u"Received digest alone");
        PublishDigest();
        return 0;
    }
    return kNoMessage;
}

uint32_t CZelWebRequest::PublishDigest() {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::PublishDigest";
    const std::u16string digest = request_.getDigest();
    if (postMessage(kDigestMessage, digest)) {
        ZEL_LOG(LevelInformation, kFunction, u"Published digest to vault %s", LogExcerpt(digest));
        return 0;
    }
    ZEL_LOG(LevelError, kFunction, u"Failed to send message to vault, message %s, payload %s",
            std::u16string(kDigestMessage), LogExcerpt(digest));
    return kNoMessage;
}

// Each failure is reported through LogException under the same error code and returns false. A
// nonzero publish status counts as a failure.
bool CZelWebRequest::PostMessageToBus(const std::u16string& name, const std::u16string& payload) {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::PostMessageToBus";
    auto report = [&](const char16_t* format, const auto&... args) {
        LogException(u"CZelWebRequest", kFunction, __LINE__, u"12000008", u"Error", format,
                     args...);
    };
    if (!busClient_) {
        report(u"Failed to create message bus client instance");
        return false;
    }
    auto message = Ostrand::Message::create(name, kSender, payload);
    if (!message) {
        report(u"Failed to create message using message name:%s and payload %s", name,
               LogExcerpt(payload));
        return false;
    }
    const Ostrand::ModuleStatus status = busClient_->publish(message);
    if (status != 0) {
        report(u"Failed to publish message %s, error %d.", name, status);
        return false;
    }
    return true;
}

std::unique_ptr<IUserEnvironmentDetector> CZelWebRequest::makeDetector() {
    return std::make_unique<CUserEnvironmentDetector>();
}

// A new detector is made for each call. When none can be made, the answer is false, so
// PublishMessage treats the alert manager as busy and asks for a retry.
bool CZelWebRequest::isAlertManagerIdle() {
    std::unique_ptr<IUserEnvironmentDetector> detector = makeDetector();
    return detector && detector->isAMIdle();
}

std::shared_ptr<AnalyticsWrapper> CZelWebRequest::getAnalytics() {
    return std::make_shared<AnalyticsWrapper>();
}

// Reports the id and session of the message PublishMessage stored. Before that store, these are
// whatever a default MessageInfo holds.
void CZelWebRequest::ReportPublishFailed(const std::u16string& label,
                                         const std::u16string& result) {
    if (auto analytics = getAnalytics()) {
        analytics->LogMessagePublishFailed(label, message_.id, message_.sessionId, result);
    }
}

// A request holding any earlier message or digest is always served from that cache, even when its
// event would pick the environment variant.
std::unique_ptr<IZelWebRequest> createZelWebRequest(IMsgRequest* request) {
    if (request == nullptr) {
        return nullptr;
    }
    if (!request->getServiceMessage().empty() || !request->getDigest().empty()) {
        return std::make_unique<CCachedContentRequest>(*request);
    }
    const std::u16string event = request->getMessagingParams().GetEnvironmentEventName();
    // A substring match: any event name containing either word selects the environment variant.
    if (event.find(u"policy_refresh") != std::u16string::npos ||
        event.find(u"context_change") != std::u16string::npos) {
        return std::make_unique<CEnvironmentWebRequest>(*request);
    }
    return std::make_unique<CZelWebRequest>(*request);
}

}  // namespace Messaging

/*
 * Implements one queued show request. It records its creation time and decides from its mask and
 * the stored environment word whether it may run. It executes through a web request from the
 * shared services and keeps its own due time and retry count. Every end of the request (timeout,
 * abort, drop, duplicate) logs and then calls release, which deletes the object, so a caller must
 * not touch it afterwards. requeue and reschedule hand it back to the services' queue instead.
 */
#include "modules/sequencer/request/CMsgRequest.h"

#include <algorithm>
#include <optional>
#include <string>

#include <windows.h>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/text/LogExcerpt.h"
#include "messaging/json/ShowRequestFields.h"
#include "messaging/service/MessageProcessor.h"
#include "messaging/text/TextHelpers.h"
#include "messaging/text/LargeText.h"

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;

using Bits = IUserEnvironmentDetector;

// Bits that block the request when both its mask and the environment have them set.
constexpr uint32_t kNotReadyBits[] = {Bits::kMetroMode, Bits::kLocked, Bits::kFullScreen,
                                      Bits::kScreenSaver, Bits::kRetailMode};
// Bits that must be present in the environment whenever the mask asks for them.
constexpr uint32_t kNeededBits[] = {Bits::kNetworkConnected, Bits::kAlertManagerIdle,
                                    Bits::kSequencerIdle};

std::u16string Decimal(uint64_t value) {
    return helper::ToWString(std::to_string(value));
}

std::u16string Lower(std::u16string text) {
    Messaging::text::ToLowerInPlace(text);
    return text;
}

}  // namespace

CMsgRequest::CMsgRequest(std::shared_ptr<const RequestServices> services)
    : services_(std::move(services)) {
    creationTime_ = Now();
}

CMsgRequest::~CMsgRequest() {
    // A request that held a large service message gives the memory of its copies back.
    const size_t held = serviceMessage_.size();
    // Swapping with an empty string frees the buffer, which clear alone would keep; the size is
    // read first so ReleaseMemoryAfter knows how much was held.
    std::string().swap(serviceMessage_);
    Messaging::Utilities::ReleaseMemoryAfter(held);
}

uint32_t CMsgRequest::ToMilliseconds(uint32_t seconds) {
    // The product is formed in 64 bits, so 5,000,000 s (5,000,000,000 ms, beyond 32 bits) is
    // capped to kNever instead of wrapping; 5 s gives 5000.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seconds} * 1000u, kNever));
}

uint32_t CMsgRequest::RetryDelayMilliseconds(uint32_t seconds) {
    // Seconds below the shortest retry are raised to it, and the result in milliseconds is capped
    // at kLongestDelay.
    return std::min(
        ToMilliseconds(std::max(seconds, Messaging::ShowRequestLimit::kShortestRetrySeconds)),
        kLongestDelay);
}

bool CMsgRequest::operator==(const IMsgRequest& other) const {
    // Requests are equal when their command lines match ignoring case; nothing else in the request
    // is compared.
    if (Lower(params_.GetCmdLine()) != Lower(other.getMessagingParams().GetCmdLine())) {
        return false;
    }
    ZEL_LOG(LevelInformation, u"CMsgRequest::operator==", u"Instance already exists in the queue");
    return true;
}

void CMsgRequest::setServiceMessage(std::string message) {
    serviceMessage_ = std::move(message);
    // Records when the content arrived, alongside the content itself.
    contentTime_ = Now();
}

uint32_t CMsgRequest::getAmretryDelay() const {
    ZEL_LOG(LevelInformation, u"CMsgRequest::getAmretryDelay", u"getAmretryDelay returns %ld",
            amRetryDelay_);
    return amRetryDelay_;
}

uint32_t CMsgRequest::getAmretryMaxCount() const {
    ZEL_LOG(LevelInformation, u"CMsgRequest::getAmretryMaxCount", u"getAmretryMaxCount returns %ld",
            amRetryMaxCount_);
    return amRetryMaxCount_;
}

bool CMsgRequest::isExpired() const {
    // A timeout of kNever means the request never expires.
    return timeout_ != kNever && Now() >= creationTime_ + timeout_;
}

uint64_t CMsgRequest::getTimeToDue() const {
    // Without a due time the result is kNever.
    return hasDueTime_ ? dueTime_ - Now() : kNever;
}

bool CMsgRequest::isDue() const {
    // A request never rescheduled has no due time and is always due.
    return !hasDueTime_ || Now() >= dueTime_;
}

void CMsgRequest::setDueFromDelay() {
    dueTime_ = Now() + rescheduleDelay_;
    hasDueTime_ = true;
}

bool CMsgRequest::isEnvironmentReady() const {
    ZEL_LOG(LevelInformation, u"CMsgRequest::isEnvironmentReady", u"Current environment is %d",
            environment_);
    // The dispatch thread asks only after it found the alert manager and the sequencer idle in
    // the same pass, so those two count as present whatever the stored word says.
    const uint32_t environment = environment_ | Bits::kAlertManagerIdle | Bits::kSequencerIdle;
    // For example, take mask 0x2000001F. With environment 0x20000002 the locked bit 0x2 blocks
    // here. With 0x20000000 no blocking bit is set and the network bit passes below, so the
    // request is ready.
    for (uint32_t bit : kNotReadyBits) {
        if ((mask_ & bit) != 0 && (environment & bit) != 0) {
            return false;
        }
    }
    for (uint32_t bit : kNeededBits) {
        if ((mask_ & bit) != 0 && (environment & bit) == 0) {
            return false;
        }
    }
    return true;
}

uint32_t CMsgRequest::execute() {
    constexpr char16_t kFunction[] = u"CMsgRequest::execute";
    std::unique_ptr<Messaging::IZelWebRequest> request;
    // With no factory, or a factory that returns null, the request fails with ERROR_INVALID_HANDLE
    // and nothing is executed.
    if (services_->createWebRequest) {
        request = services_->createWebRequest(*this);
    }
    if (!request) {
        ZEL_LOG(LevelError, kFunction, u"Failed to create ZEL web request instance");
        return ERROR_INVALID_HANDLE;
    }
    request->Execute();
    // Execute returns nothing used here; the result is Publish's code, and nonzero is logged as a
    // failure.
    const uint32_t result = request->Publish();
    if (result != 0) {
        ZEL_LOG(LevelError, kFunction, u"Failed to process the request %d", result);
    }
    return result;
}

void CMsgRequest::release() {
    // Deletes the request; every end below relies on it, so no member may be touched afterwards.
    delete this;
}

void CMsgRequest::ReturnToQueue() {
    // Without a queue the request is dropped, which also deletes it.
    if (services_->queue == nullptr) {
        onDrop(u"No dispatch queue to return the request to");
        return;
    }
    // Ownership passes to the queue through the RequestPtr.
    services_->queue->Enqueue(RequestPtr(this));
}

void CMsgRequest::requeue() {
    // Counts a retry and returns the request without changing its due time.
    ++retryCount_;
    ReturnToQueue();
}

void CMsgRequest::reschedule() {
    ++retryCount_;
    // Unlike requeue, sets the due time to now plus rescheduleDelay_ first.
    setDueFromDelay();
    ReturnToQueue();
}

void CMsgRequest::onTimeout() {
    Telemetry(u"Request Timeout", u"");
    release();
}

void CMsgRequest::onAbort() {
    Telemetry(u"Request Aborted", u"");
    release();
}

void CMsgRequest::onDrop(const std::u16string& errorText) {
    Telemetry(u"Request Dropped", errorText);
    release();
}

void CMsgRequest::onDropDuplicateRequest() {
    ZEL_LOG(LevelInformation, u"CMsgRequest::onDropDuplicateRequest", u"Duplicate Request Dropped");
    release();
}

std::u16string CMsgRequest::getMessageInfo() const {
    constexpr char16_t kFunction[] = u"CMsgRequest::getMessageInfo";
    MessageInfo info;
    JSONSummaryProcessor processor;
    std::optional<std::u16string> converted = helper::TryToWString(serviceMessage_);
    // An empty message, a failed conversion or a failed parse each give an empty string, logged
    // with an excerpt of the raw message.
    if (serviceMessage_.empty() || !converted || !processor.processInPlace(u"", *converted, info)) {
        ZEL_LOG(LevelError, kFunction, u"Failed to parse message response data. %hs",
                Ambertide::text::LogExcerpt(serviceMessage_));
        return {};
    }
    std::u16string text = u"MessageID : " + info.id + u" SessionID : " + info.sessionId;
    ZEL_LOG(LevelInformation, kFunction, u"MessageInfo returned : %s", text);
    return text;
}

std::u16string CMsgRequest::TelemetryText(const std::u16string& reason,
                                          const std::u16string& errorText) const {
    const uint64_t now = Now();
    // Elapsed is now minus creationTime_, divided by 1000; for example, 12,500 and 10,000 give 2.
    // A clock reading before creation gives 0 instead of wrapping.
    const uint64_t elapsed = now >= creationTime_ ? (now - creationTime_) / 1000 : 0;
    std::u16string text = reason;
    text += u" - APPID: " + params_.GetAppID();
    text += u" Timeout: " + Decimal(timeout_);
    text += u" Elapsed: " + Decimal(elapsed);
    text += u" EventCode: " + params_.GetEventName();
    text += u" EnvName: " + params_.GetEnvironmentEventName();
    text += u" Cmdline: " + params_.GetCmdLine();
    text += u" RetryCount: " + Decimal(retryCount_);
    text += u" RequestTimestamp: " + Decimal(creationTime_);
    text += u" CurrentEnvironment: " + Decimal(environment_);
    text += u" RequestSrc: " + retryMarker_;
    text += u" ServiceResCode: " + Decimal(serviceResultCode_);
    text += u" MsgInfo: " + getMessageInfo();
    text += u" Errorcode: " + errorText;
    return text;
}

void CMsgRequest::Telemetry(const std::u16string& reason, const std::u16string& errorText) const {
    // Every reason, including timeouts and drops, goes out through LogException at error level.
    LogException(u"CMsgRequest", u"CMsgRequest::Telemetry", __LINE__, u"12000008", u"Error", u"%s",
                 TelemetryText(reason, errorText));
}

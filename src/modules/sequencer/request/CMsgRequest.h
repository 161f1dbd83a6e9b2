// One queued show request: the values of its payload, its timing (lifetime, due time, retries),
// the environment the dispatch thread saw, and what the web request stores in it. Times are
// milliseconds of the services' clock (the system's tick count). Touched by one thread at a
// time; not locked itself.
#pragma once

#include <memory>

#include "modules/sequencer/environment/IUserEnvironmentDetector.h"
#include "modules/sequencer/request/IMsgRequest.h"
#include "modules/sequencer/request/RequestServices.h"

class CMsgRequest final : public IMsgRequest {
public:
    static constexpr uint32_t kNever = 4294967295u;  // a timeout that never ends, no due time
    // The longest wait before a retry or a reschedule: one below kNever, so a delay never reads
    // as "no due time" (which is due at once), as the retry wait's longest is one below INFINITE.
    static constexpr uint32_t kLongestDelay = kNever - 1;

    explicit CMsgRequest(std::shared_ptr<const RequestServices> services);
    ~CMsgRequest() override;

    bool operator==(const IMsgRequest& other) const override;
    uint32_t getRetryCount() const override { return retryCount_; }
    std::u16string getPriority() const override { return priority_; }
    uint64_t getContentTimestamp() const override { return contentTime_; }
    std::u16string getPayload() const override { return payload_; }
    const Messaging::MessagingParams& getMessagingParams() const override { return params_; }
    std::u16string getRetryMarker() const override { return retryMarker_; }
    void setTimeout(uint32_t seconds) override { timeout_ = ToMilliseconds(seconds); }
    void setEnvCheckMask(uint32_t mask) override { mask_ = mask; }
    void setPayload(const std::u16string& payload) override { payload_ = payload; }
    void setRescheduleDelay(uint32_t seconds) override {
        rescheduleDelay_ = RetryDelayMilliseconds(seconds);
    }
    uint32_t getRescheduleDelay() const override { return rescheduleDelay_; }
    void setEventName(const std::u16string& name) override { eventName_ = name; }
    std::u16string getEventName() const override { return eventName_; }
    void setServiceMessage(std::string message) override;
    const std::string& getServiceMessage() const override { return serviceMessage_; }
    void setDigest(const std::u16string& digest) override { digest_ = digest; }
    std::u16string getDigest() const override { return digest_; }
    void setServiceResultCode(uint16_t code) override { serviceResultCode_ = code; }
    uint16_t getServiceResultCode() const override { return serviceResultCode_; }
    void setWaitForEnv(bool wait) override { waitForEnvironment_ = wait; }
    bool getWaitForEnv() const override { return waitForEnvironment_; }
    void setEnvironment(uint32_t environment) override { environment_ = environment; }
    uint32_t getEnvironmentParam() const override {
        return environment_ & ~IUserEnvironmentDetector::kNetworkConnected;
    }
    uint64_t getCreationTime() const override { return creationTime_; }
    void setIgnoreOnDuplicate(bool ignore) override { ignoreOnDuplicate_ = ignore; }
    bool getIgnoreOnDuplicate() const override { return ignoreOnDuplicate_; }
    void setAmretryDelay(uint32_t seconds) override {
        amRetryDelay_ = RetryDelayMilliseconds(seconds);
    }
    uint32_t getAmretryDelay() const override;
    void setAmretryMaxCount(uint32_t count) override { amRetryMaxCount_ = count; }
    uint32_t getAmretryMaxCount() const override;
    bool isExpired() const override;
    uint64_t getTimeToDue() const override;
    bool isDue() const override;
    bool isEnvironmentReady() const override;
    uint32_t execute() override;

    void release() override;
    void requeue() override;
    void reschedule() override;
    void onTimeout() override;
    void onAbort() override;
    void onDrop(const std::u16string& errorText) override;
    void onDropDuplicateRequest() override;

    // Outside the interface: what the builder sets.
    void setPriority(const std::u16string& priority) { priority_ = priority; }
    Messaging::MessagingParams& messagingParams() { return params_; }
    void setRetryCount(uint32_t count) { retryCount_ = count; }
    void setRetryMarker(const std::u16string& marker) { retryMarker_ = marker; }
    uint32_t getTimeout() const { return timeout_; }
    uint32_t getEnvCheckMask() const { return mask_; }
    uint32_t getEnvironment() const { return environment_; }
    // kNever while the request has no due time.
    uint64_t getDueTime() const { return dueTime_; }
    // Due time := now plus the reschedule delay.
    void setDueFromDelay();

    // "MessageID : <id> SessionID : <session>" of the service message; empty when it cannot be
    // read.
    std::u16string getMessageInfo() const;
    // The report of a request leaving the system: reason, then every field that says which
    // request it was and how far it got.
    std::u16string TelemetryText(const std::u16string& reason,
                                 const std::u16string& errorText) const;
    void Telemetry(const std::u16string& reason, const std::u16string& errorText) const;

    // Seconds as milliseconds, saturated at kNever: a time too long for 32 bits becomes the
    // longest there is, never a shorter one.
    static uint32_t ToMilliseconds(uint32_t seconds);
    // The same for a wait before a retry or a reschedule, which is at least the shortest retry
    // delay of the request's format and at most kLongestDelay.
    static uint32_t RetryDelayMilliseconds(uint32_t seconds);

private:
    uint64_t Now() const { return services_->clock->TickCount(); }
    // Back into the queue, or dropped when there is none.
    void ReturnToQueue();

    std::shared_ptr<const RequestServices> services_;
    bool waitForEnvironment_ = true;
    bool ignoreOnDuplicate_ = false;
    std::u16string priority_;
    std::u16string eventName_;
    std::u16string payload_;
    uint32_t retryCount_ = 0;
    uint32_t mask_ = IUserEnvironmentDetector::kDispatchMask;
    uint32_t timeout_ = 14400000;
    uint32_t rescheduleDelay_ = 300000;
    uint32_t environment_ = 0;
    Messaging::MessagingParams params_;
    uint32_t amRetryMaxCount_ = 1;
    uint32_t amRetryDelay_ = 300000;
    std::u16string retryMarker_;
    std::string serviceMessage_;  // UTF-8
    std::u16string digest_;
    uint16_t serviceResultCode_ = 0;
    // Whether dueTime_ holds a due time: a due time that happens to equal kNever is one too.
    bool hasDueTime_ = false;
    uint64_t dueTime_ = kNever;
    uint64_t contentTime_ = 0;
    uint64_t creationTime_ = 0;
};

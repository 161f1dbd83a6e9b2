// One queued show request as the sequencer's parts see it. A request has exactly one holder at
// a time (the builder's caller, the dispatch queue, the request host); it leaves its holder
// either back into the queue (reschedule, requeue) or by being destroyed (release, directly or
// at the end of a completion operation). Holders keep it in a RequestPtr, and give it up with
// `pointer.release()` before calling an operation that disposes of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/params/MessagingParams.h"

class IMsgRequest {
public:
    virtual ~IMsgRequest() = default;

    // Equal command lines without regard to case.
    virtual bool operator==(const IMsgRequest& other) const = 0;
    virtual uint32_t getRetryCount() const = 0;
    virtual std::u16string getPriority() const = 0;
    virtual uint64_t getContentTimestamp() const = 0;
    virtual std::u16string getPayload() const = 0;
    virtual const Messaging::MessagingParams& getMessagingParams() const = 0;
    virtual std::u16string getRetryMarker() const = 0;
    virtual void setTimeout(uint32_t seconds) = 0;
    virtual void setEnvCheckMask(uint32_t mask) = 0;
    virtual void setPayload(const std::u16string& payload) = 0;
    virtual void setRescheduleDelay(uint32_t seconds) = 0;
    virtual uint32_t getRescheduleDelay() const = 0;
    virtual void setEventName(const std::u16string& name) = 0;
    virtual std::u16string getEventName() const = 0;
    // The service message, as UTF-8 (half the size of UTF-16 for the usual text): it may be
    // megabytes, and is kept for the retries. It is taken over, and read where it is kept.
    virtual void setServiceMessage(std::string message) = 0;
    virtual const std::string& getServiceMessage() const = 0;
    virtual void setDigest(const std::u16string& digest) = 0;
    virtual std::u16string getDigest() const = 0;
    virtual void setServiceResultCode(uint16_t code) = 0;
    virtual uint16_t getServiceResultCode() const = 0;
    virtual void setWaitForEnv(bool wait) = 0;
    virtual bool getWaitForEnv() const = 0;
    virtual void setEnvironment(uint32_t environment) = 0;
    virtual uint32_t getEnvironmentParam() const = 0;
    virtual uint64_t getCreationTime() const = 0;
    virtual void setIgnoreOnDuplicate(bool ignore) = 0;
    virtual bool getIgnoreOnDuplicate() const = 0;
    virtual void setAmretryDelay(uint32_t seconds) = 0;
    virtual uint32_t getAmretryDelay() const = 0;
    virtual void setAmretryMaxCount(uint32_t count) = 0;
    virtual uint32_t getAmretryMaxCount() const = 0;
    virtual bool isExpired() const = 0;
    virtual uint64_t getTimeToDue() const = 0;
    virtual bool isDue() const = 0;
    virtual bool isEnvironmentReady() const = 0;
    virtual uint32_t execute() = 0;

    // Disposing operations: each ends with the request destroyed or handed to the queue.
    virtual void release() = 0;
    virtual void requeue() = 0;
    virtual void reschedule() = 0;
    virtual void onTimeout() = 0;
    virtual void onAbort() = 0;
    virtual void onDrop(const std::u16string& errorText) = 0;
    virtual void onDropDuplicateRequest() = 0;
};

// Disposes of a request through its own release().
struct ReleaseRequest {
    void operator()(IMsgRequest* request) const {
        if (request != nullptr) {
            request->release();
        }
    }
};
using RequestPtr = std::unique_ptr<IMsgRequest, ReleaseRequest>;

// Where reschedule and requeue put a request back: the dispatch queue.
class IMsgRequestQueue {
public:
    virtual ~IMsgRequestQueue() = default;
    virtual void Enqueue(RequestPtr request) = 0;
};

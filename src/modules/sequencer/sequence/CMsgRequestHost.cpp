/*
 * Implements the one-request slot shared by the dispatch and sequencer threads, with every
 * operation under lock_. SetRequest fills the empty slot and wakes the sequencer. The completing,
 * aborting, failing and rescheduling calls empty the slot and let the request dispose of itself.
 * Those disposals happen while the lock is still held.
 */
#include "modules/sequencer/sequence/CMsgRequestHost.h"

#include "diagnostics/ETWLogging.h"

namespace Messaging {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;

CMsgRequestHost::~CMsgRequestHost() = default;

// Returns false on an empty slot, so the callers log only when a request was actually disposed of.
template <typename Fn>
bool CMsgRequestHost::TakeAndDispose(Fn&& dispose) {
    std::lock_guard lock(lock_);
    if (!request_) {
        return false;
    }
    // The request disposes of itself (deleted or back into the queue).
    dispose(request_.release());
    return true;
}

void CMsgRequestHost::completeRequest() {
    TakeAndDispose([](IMsgRequest* request) { request->release(); });
}

// On success the caller's pointer is left empty; on refusal the caller still holds the request.
bool CMsgRequestHost::SetRequest(RequestPtr& request) {
    constexpr char16_t kFunction[] = u"Messaging::CMsgRequestHost::SetRequest";
    std::lock_guard lock(lock_);
    if (!request) {
        ZEL_LOG(LevelError, kFunction, u"Invalid request object is passed");
        return false;
    }
    if (request_) {
        ZEL_LOG(LevelError, kFunction, u"A hosted request is still being executed");
        return false;
    }
    request_ = std::move(request);
    changed_.notify_one();
    return true;
}

void CMsgRequestHost::waitForRequest() {
    std::unique_lock lock(lock_);
    // The predicate covers spurious wakeups and a set or wake done before the wait started. woken_
    // is never cleared, so later waits return at once.
    changed_.wait(lock, [&] { return request_ || woken_; });
}

void CMsgRequestHost::wake() {
    std::lock_guard lock(lock_);
    woken_ = true;
    changed_.notify_one();
}

void CMsgRequestHost::onAbortRequest() {
    if (TakeAndDispose([](IMsgRequest* request) { request->onAbort(); })) {
        ZEL_LOG(LevelInformation, u"Messaging::CMsgRequestHost::onAbortRequest",
                u"Aborted a hosted request");
    }
}

void CMsgRequestHost::onPublishFailed(const std::u16string& text) {
    if (TakeAndDispose([&](IMsgRequest* request) { request->onDrop(text); })) {
        ZEL_LOG(LevelInformation, u"Messaging::CMsgRequestHost::onPublishFailed",
                u"Hosted request Publish failed");
    }
}

// The pointer is returned after the lock is dropped; it stays valid only until a disposing call
// empties the slot.
IMsgRequest* CMsgRequestHost::getRequest() {
    std::lock_guard lock(lock_);
    return request_.get();
}

void CMsgRequestHost::RescheduleRequest() {
    if (TakeAndDispose([](IMsgRequest* request) { request->reschedule(); })) {
        ZEL_LOG(LevelInformation, u"Messaging::CMsgRequestHost::RescheduleRequest",
                u"Hosted request rescheduled");
    }
}

}  // namespace Messaging

/*
 * Adapts a bus handle and the library's C table to the MessageBusShim interface. Outgoing calls
 * pass a message's header and string pointers straight to a table entry, choosing the
 * active-session entries when asked. Incoming calls arrive through the two static trampolines,
 * which the bus calls with the handler or reply context it was given. They rebuild a Message from
 * the C arguments with MessageFromBus and reach the HandlerSlot or ReplyTarget. guardedCall turns
 * any exception into a status.
 */
#include "framework/bus/MessageBusShimImpl.h"

#include <stdexcept>

#include "diagnostics/ETWLogging.h"
#include "framework/Guard.h"
#include "framework/ModuleException.h"

namespace Ostrand {
namespace {

// A null string from the bus becomes an empty one rather than failing.
std::u16string TextOf(LPCWSTR text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// A message from the bus: the strings, with the header copied (and upgraded) from the bus's.
std::shared_ptr<Message> MessageFromBus(const MessageHeader* header, LPCWSTR name, LPCWSTR sender,
                                        LPCWSTR payload) {
    std::shared_ptr<Message> message =
        Message::create(TextOf(name), TextOf(sender), TextOf(payload));
    // Thrown inside a trampoline's guardedCall, so it reaches the bus as a status, not an
    // exception.
    if (!message) {
        throw std::runtime_error("Failed to create a message from the bus");
    }
    // Upgrades an older header to version 2 as copyMessageHeader does; a null header leaves the
    // template.
    copyMessageHeader(message->getHeader(), header);
    return message;
}

}  // namespace

MessageBusShimImpl::MessageBusShimImpl(MessageBusHandle handle,
                                       const MessageBusFunctions* functions,
                                       MessageBusSubscribeFromUserFn fromUser)
    : handle_(handle), functions_(functions), fromUser_(fromUser) {
    if (handle_ == nullptr) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusShimImpl::MessageBusShimImpl",
                u"Invalid message bus handle. Throwing ModuleException.");
        throw ModuleException("Invalid message bus handle");
    }
    if (functions_ == nullptr) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::MessageBusShimImpl::MessageBusShimImpl",
                u"Invalid message bus functions object. Throwing ModuleException.");
        throw ModuleException("Invalid message bus functions object");
    }
}

MessageBusShimImpl::~MessageBusShimImpl() {
    releaseReplyCallback();
}

ModuleStatus MessageBusShimImpl::publish(const std::shared_ptr<Message>& message,
                                         bool activeSession) {
    if (!message) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // activeSession picks entry 8 over entry 2; both take the same arguments.
    const MessageBusPublishFn call =
        activeSession ? functions_->publishAsActiveSession : functions_->publish;
    // The pointers point into message, which the caller holds for the whole call.
    return call(handle_, &message->getHeader(), message->getName().c_str(),
                message->getSender().c_str(), message->getPayload().c_str());
}

ModuleStatus MessageBusShimImpl::request(const std::shared_ptr<Message>& message,
                                         ULONGLONG replyIndex, ReplyTarget* replyContext,
                                         ULONGLONG timeoutMs, bool activeSession) {
    if (!message) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const MessageBusRequestFn call =
        activeSession ? functions_->requestAsActiveSession : functions_->request;
    // replyContext goes to the bus as is and comes back to replyTrampoline, which calls through
    // it, so the ReplyTarget must stay alive until the bus settles the request.
    return call(handle_, replyIndex, replyContext, &MessageBusShimImpl::replyTrampoline,
                &message->getHeader(), message->getName().c_str(), message->getSender().c_str(),
                message->getPayload().c_str(), timeoutMs);
}

ModuleStatus MessageBusShimImpl::releaseReplyCallback() {
    // Names replyTrampoline, the one reply callback that every request passes.
    return functions_->releaseReplyCallback(handle_, &MessageBusShimImpl::replyTrampoline);
}

DWORD MessageBusShimImpl::subscribeFromUser(const std::u16string& name, DWORD uid,
                                            HandlerSlot* handlerContext) {
    // Without the export this is a plain subscription to the name, and uid is not applied at the
    // bus.
    if (fromUser_ == nullptr) {
        return subscribe(name, handlerContext);
    }
    DWORD id = 0;
    const DWORD status = fromUser_(handle_, handlerContext, &MessageBusShimImpl::messageTrampoline,
                                   name.c_str(), uid, &id);
    // The id counts only on success, so a failure maps to 0, the same refusal value that subscribe
    // returns.
    return status == MODULE_STATUS_SUCCESS ? id : 0;
}

DWORD MessageBusShimImpl::subscribe(const std::u16string& name, HandlerSlot* handlerContext) {
    return functions_->subscribe(handle_, handlerContext, &MessageBusShimImpl::messageTrampoline,
                                 name.c_str());
}

DWORD MessageBusShimImpl::subscribeFilter(const std::u16string& pattern,
                                          HandlerSlot* handlerContext) {
    return functions_->subscribeFilter(handle_, handlerContext,
                                       &MessageBusShimImpl::messageTrampoline, pattern.c_str());
}

ModuleStatus MessageBusShimImpl::unsubscribe(DWORD subscriptionId) {
    return functions_->unsubscribe(handle_, subscriptionId);
}

DWORD MessageBusShimImpl::messageTrampoline(void* handlerContext, const MessageHeader* header,
                                            LPCWSTR name, LPCWSTR sender,
                                            LPCWSTR payload) noexcept {
    return guardedCall(u"Ostrand::MessageBusShimImpl::messageTrampoline", [&]() -> ModuleStatus {
        // A null context throws just below and, like a failed message build, comes back as a
        // status from guardedCall.
        std::shared_ptr<Message> message = MessageFromBus(header, name, sender, payload);
        if (handlerContext == nullptr) {
            throw std::invalid_argument("Null handler context");
        }
        auto* slot = static_cast<HandlerSlot*>(handlerContext);
        // Holds the slot while its handler runs, in case the handler unsubscribes itself.
        const std::shared_ptr<HandlerSlot> keep = slot->weak_from_this().lock();
        return slot->handler(message);
    });
}

DWORD MessageBusShimImpl::replyTrampoline(void* replyContext, ULONGLONG replyIndex,
                                          const MessageHeader* header, LPCWSTR name, LPCWSTR sender,
                                          LPCWSTR payload, DWORD status) noexcept {
    return guardedCall(u"Ostrand::MessageBusShimImpl::replyTrampoline", [&]() -> ModuleStatus {
        std::shared_ptr<Message> message;
        // Any other status, timeout included, leaves message empty and the strings unread.
        if (status == MODULE_STATUS_SUCCESS) {
            message = MessageFromBus(header, name, sender, payload);
        }
        // A null context returns a status without calling anything.
        if (replyContext == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        return (*static_cast<ReplyTarget*>(replyContext))(replyIndex, message, status);
    });
}

}  // namespace Ostrand

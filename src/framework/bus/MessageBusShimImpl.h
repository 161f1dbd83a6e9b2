// The shim over the bus library's C table and a bus handle that someone else opened (the bus
// binding, or the host when it hands its own handle to a module). It never closes the handle.
// Its two trampolines are the C callbacks the bus library calls: they turn the C arguments back
// into messages and reach the client's handlers, and never let an exception through.
#pragma once

#include "framework/bus/MessageBusFunctions.h"
#include "framework/bus/MessageBusShim.h"

namespace Ostrand {

class MessageBusShimImpl : public MessageBusShim {
public:
    // Throws ModuleException for a null handle or table. fromUser: the bus library's
    // subscription from a user's new connections, when the library has it.
    MessageBusShimImpl(MessageBusHandle handle, const MessageBusFunctions* functions,
                       MessageBusSubscribeFromUserFn fromUser = nullptr);
    // Releases the reply callback at the bus (entry 7); never closes the handle.
    ~MessageBusShimImpl() override;

    MessageBusShimImpl(const MessageBusShimImpl&) = delete;
    MessageBusShimImpl& operator=(const MessageBusShimImpl&) = delete;

    ModuleStatus publish(const std::shared_ptr<Message>& message, bool activeSession) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, ULONGLONG replyIndex,
                         ReplyTarget* replyContext, ULONGLONG timeoutMs,
                         bool activeSession) override;
    ModuleStatus releaseReplyCallback() override;
    DWORD subscribe(const std::u16string& name, HandlerSlot* handlerContext) override;
    DWORD subscribeFilter(const std::u16string& pattern, HandlerSlot* handlerContext) override;
    DWORD subscribeFromUser(const std::u16string& name, DWORD uid,
                            HandlerSlot* handlerContext) override;
    ModuleStatus unsubscribe(DWORD subscriptionId) override;

    // The message callback: calls the handler of the HandlerSlot at `handlerContext` with a new
    // message holding the strings and a copy of the header; MODULE_STATUS_UNKNOWN_EXCEPTION when
    // anything throws (an empty handler included).
    static DWORD messageTrampoline(void* handlerContext, const MessageHeader* header, LPCWSTR name,
                                   LPCWSTR sender, LPCWSTR payload) noexcept;

    // The reply callback: calls the ReplyTarget at `replyContext` with the index, the reply
    // (only when the status is 0) and the status; MODULE_STATUS_INVALID_PARAMETER for a null
    // context, MODULE_STATUS_UNKNOWN_EXCEPTION when anything throws.
    static DWORD replyTrampoline(void* replyContext, ULONGLONG replyIndex,
                                 const MessageHeader* header, LPCWSTR name, LPCWSTR sender,
                                 LPCWSTR payload, DWORD status) noexcept;

private:
    MessageBusHandle handle_;
    const MessageBusFunctions* functions_;
    MessageBusSubscribeFromUserFn fromUser_;
};

}  // namespace Ostrand

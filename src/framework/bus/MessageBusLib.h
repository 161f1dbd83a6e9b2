// The bus binding of a module that binds the bus library itself: loads Tidewire.so through the
// shared-library loader, asks its CreateObject for the function table, opens a bus handle and
// owns all three, with a MessageBusShimImpl over its own handle as the shim it forwards to.
#pragma once

#include <memory>

#include "framework/bus/MessageBusFunctions.h"
#include "framework/bus/MessageBusShim.h"
#include "framework/dll/SharedLibrary.h"

namespace Ostrand {

class MessageBusLib : public MessageBusShim {
public:
    // Loads the bus library when none is given, and makes the inner shim over the opened handle
    // when none is given. Throws ModuleException when the library cannot be found, trusted or
    // bound, gives no table, or the bus cannot be opened; nothing stays open then.
    explicit MessageBusLib(std::shared_ptr<SharedLibrary> library = nullptr,
                           std::shared_ptr<MessageBusShim> shim = nullptr);
    // Releases the inner shim, closes the handle, then releases the library.
    ~MessageBusLib() override;

    MessageBusLib(const MessageBusLib&) = delete;
    MessageBusLib& operator=(const MessageBusLib&) = delete;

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

private:
    void closeHandle() noexcept;

    std::shared_ptr<SharedLibrary> library_;
    std::shared_ptr<MessageBusShim> shim_;
    MessageBusHandle handle_ = nullptr;
    const MessageBusFunctions* functions_ = nullptr;
};

}  // namespace Ostrand

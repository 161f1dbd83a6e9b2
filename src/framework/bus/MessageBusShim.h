// The client's side of the bus: one operation per bus call, so the client can be run against
// the bus library's table or a fake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "framework/ModuleStatus.h"
#include "framework/bus/Message.h"

namespace Ostrand {

// A subscription's handler: takes the message, returns a status.
using MessageHandler = std::function<ModuleStatus(const std::shared_ptr<Message>&)>;

// The callable the bus's reply callback reaches through the reply context: (reply index,
// reply message or empty, bus status) -> status.
using ReplyTarget = std::function<ModuleStatus(ULONGLONG, const std::shared_ptr<Message>&, DWORD)>;

// The heap record whose address is a subscription's handler context at the bus. It is shared,
// so a delivery in progress keeps it alive even when its own handler unsubscribes it.
struct HandlerSlot : std::enable_shared_from_this<HandlerSlot> {
    explicit HandlerSlot(MessageHandler h) : handler(std::move(h)) {}
    MessageHandler handler;
};

class MessageBusShim {
public:
    virtual ~MessageBusShim() = default;
    virtual ModuleStatus publish(const std::shared_ptr<Message>& message, bool activeSession) = 0;
    virtual ModuleStatus request(const std::shared_ptr<Message>& message, ULONGLONG replyIndex,
                                 ReplyTarget* replyContext, ULONGLONG timeoutMs,
                                 bool activeSession) = 0;
    virtual ModuleStatus releaseReplyCallback() = 0;
    // Bus subscription id; 0 when the bus refused the subscription.
    virtual DWORD subscribe(const std::u16string& name, HandlerSlot* handlerContext) = 0;
    virtual DWORD subscribeFilter(const std::u16string& pattern, HandlerSlot* handlerContext) = 0;
    // A subscription to the messages of `name` from connections of `uid` (the bus library's
    // TidewireSubscribeFromUser; a library without it subscribes as subscribe does, and the
    // client filters by uid either way). Bus subscription id; 0 when refused.
    virtual DWORD subscribeFromUser(const std::u16string& name, DWORD uid,
                                    HandlerSlot* handlerContext) = 0;
    virtual ModuleStatus unsubscribe(DWORD subscriptionId) = 0;
};

}  // namespace Ostrand

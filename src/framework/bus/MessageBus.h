// The bus as modules see it: publish, request with a reply, subscriptions by exact name and by
// pattern (with session-aware variants), and unsubscribe by alias. Every operation returns a
// module status.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "framework/ModuleStatus.h"
#include "framework/bus/Message.h"
#include "framework/bus/MessageBusShim.h"
#include "framework/bus/Reply.h"

namespace Ostrand {

// Receives the settled reply of a request; its result, if any, is ignored.
using ReplyHandler = std::function<void(const std::shared_ptr<Reply>&)>;

class MessageBus {
public:
    virtual ~MessageBus() = default;
    virtual ModuleStatus publish(const std::shared_ptr<Message>& message) = 0;
    virtual ModuleStatus publishAsActiveSession(const std::shared_ptr<Message>& message) = 0;
    virtual ModuleStatus request(const std::shared_ptr<Message>& message,
                                 const ReplyHandler& handler, ULONGLONG timeoutMs) = 0;
    virtual ModuleStatus request(const std::shared_ptr<Message>& message,
                                 std::shared_ptr<Reply>& reply, ULONGLONG timeoutMs) = 0;
    virtual ModuleStatus requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                const ReplyHandler& handler,
                                                ULONGLONG timeoutMs) = 0;
    virtual ModuleStatus requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                std::shared_ptr<Reply>& reply,
                                                ULONGLONG timeoutMs) = 0;
    virtual ModuleStatus subscribe(const std::u16string& name, const std::u16string& alias,
                                   const MessageHandler& handler) = 0;
    virtual ModuleStatus subscribe(const std::u16string& name, const MessageHandler& handler) = 0;
    virtual ModuleStatus subscribeSession(const std::u16string& name, const std::u16string& alias,
                                          const MessageHandler& handler) = 0;
    virtual ModuleStatus subscribeSession(const std::u16string& name,
                                          const MessageHandler& handler) = 0;
    virtual ModuleStatus subscribeFilter(const std::u16string& pattern, const std::u16string& alias,
                                         const MessageHandler& handler) = 0;
    virtual ModuleStatus subscribeFilter(const std::u16string& pattern,
                                         const MessageHandler& handler) = 0;
    virtual ModuleStatus subscribeFilterSession(const std::u16string& pattern,
                                                const std::u16string& alias,
                                                const MessageHandler& handler) = 0;
    virtual ModuleStatus subscribeFilterSession(const std::u16string& pattern,
                                                const MessageHandler& handler) = 0;
    virtual ModuleStatus unsubscribe(const std::u16string& alias) = 0;
    // The messages of `name` sent by uid's connections that join the bus after the call (a
    // program this process is about to start as that user), under `alias`: on a root process
    // with the machine's root bus, no other user's message reaches the queue they come through
    // (the bus library's TidewireSubscribeFromUser). Either way the handler sees uid's messages
    // alone. A bus without that subscription subscribes by name with that filter.
    virtual ModuleStatus subscribeFromUser(const std::u16string& name, const std::u16string& alias,
                                           DWORD uid, const MessageHandler& handler);
};

// Only uid's messages reach the handler.
MessageHandler UidFiltered(DWORD uid, const MessageHandler& handler);

}  // namespace Ostrand

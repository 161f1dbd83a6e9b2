// A message bus that forwards every operation to a wrapped bus and registers that bus in an
// inversion-of-control container (as the MessageBus of "Unnamed registration"), so code that
// only has the container finds the bus. Adds no locking: as thread-safe as the wrapped bus.
#pragma once

#include <memory>
#include <string>

#include "framework/bus/MessageBus.h"
#include "framework/module/IOCContainer.h"

namespace Ostrand {

class MessageBusBridge : public MessageBus {
public:
    // An empty container is replaced by a new one. With an empty bus every operation logs
    // "Invalid message bus object." and returns MODULE_STATUS_INVALID_STATE.
    MessageBusBridge(std::u16string moduleName, std::shared_ptr<MessageBus> bus,
                     std::shared_ptr<Ambertide::IOCContainer> container);
    ~MessageBusBridge() override;

    const std::shared_ptr<Ambertide::IOCContainer>& container() const { return container_; }

    ModuleStatus publish(const std::shared_ptr<Message>& message) override;
    ModuleStatus publishAsActiveSession(const std::shared_ptr<Message>& message) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, const ReplyHandler& handler,
                         ULONGLONG timeoutMs) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                         ULONGLONG timeoutMs) override;
    ModuleStatus requestAsActiveSession(const std::shared_ptr<Message>& message,
                                        const ReplyHandler& handler, ULONGLONG timeoutMs) override;
    ModuleStatus requestAsActiveSession(const std::shared_ptr<Message>& message,
                                        std::shared_ptr<Reply>& reply,
                                        ULONGLONG timeoutMs) override;
    ModuleStatus subscribe(const std::u16string& name, const std::u16string& alias,
                           const MessageHandler& handler) override;
    ModuleStatus subscribe(const std::u16string& name, const MessageHandler& handler) override;
    ModuleStatus subscribeSession(const std::u16string& name, const std::u16string& alias,
                                  const MessageHandler& handler) override;
    ModuleStatus subscribeSession(const std::u16string& name,
                                  const MessageHandler& handler) override;
    ModuleStatus subscribeFilter(const std::u16string& pattern, const std::u16string& alias,
                                 const MessageHandler& handler) override;
    ModuleStatus subscribeFilter(const std::u16string& pattern,
                                 const MessageHandler& handler) override;
    ModuleStatus subscribeFilterSession(const std::u16string& pattern, const std::u16string& alias,
                                        const MessageHandler& handler) override;
    ModuleStatus subscribeFilterSession(const std::u16string& pattern,
                                        const MessageHandler& handler) override;
    ModuleStatus subscribeFromUser(const std::u16string& name, const std::u16string& alias,
                                   DWORD uid, const MessageHandler& handler) override;
    ModuleStatus unsubscribe(const std::u16string& alias) override;

private:
    // Runs the call on the wrapped bus, or logs and refuses when there is none.
    template <typename Call>
    ModuleStatus forward(LPCWSTR function, Call&& call);

    std::u16string moduleName_;
    std::shared_ptr<MessageBus> bus_;
    std::shared_ptr<Ambertide::IOCContainer> container_;
};

}  // namespace Ostrand

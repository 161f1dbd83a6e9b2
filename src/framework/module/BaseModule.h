// The base of every module's main class. It keeps what the module manager gave the module (its
// name, second name and settings, the way back to the manager, the bus client), registers the
// bus in the module's IOC container, and is itself a MessageBus: each bus operation goes to
// the client that base initialisation stored (before that they fail with
// MODULE_STATUS_INVALID_STATE).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/bus/MessageBus.h"
#include "framework/module/IOCContainer.h"
#include "framework/module/Module.h"
#include "framework/module/ModuleManagerShim.h"

namespace Ostrand {

class BaseModule : public Module, public MessageBus {
public:
    // Takes the given container, or makes a new empty one.
    explicit BaseModule(std::shared_ptr<Ambertide::IOCContainer> iocContainer = nullptr);
    ~BaseModule() override = default;

    BaseModule(const BaseModule&) = delete;
    BaseModule& operator=(const BaseModule&) = delete;

    // Module classes override these; the base does nothing and succeeds.
    ModuleStatus initialize() override;
    ModuleStatus start() override;
    ModuleStatus stop() override;
    ModuleStatus uninitialize() override;

    // Copies the names and settings, then stores the shim and the bus (each must be given) and
    // registers the bus under "Unnamed registration". The module entries call this base
    // implementation directly.
    ModuleStatus baseInitialize(const std::u16string& name, const std::u16string& secondName,
                                const ModuleSettings& settings,
                                const std::shared_ptr<internal::ModuleManagerShim>& shim,
                                const std::shared_ptr<MessageBus>& bus) override;

    // Delivers a message from the module manager to the client's own subscriptions.
    ModuleStatus directMessage(const std::shared_ptr<Message>& message);

    // Asks the module manager to unload this module. The manager records the request and
    // stops and destroys the module later on its own thread, so a handler may call this.
    ModuleStatus unload();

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
    ModuleStatus unsubscribe(const std::u16string& alias) override;
    ModuleStatus subscribeFromUser(const std::u16string& name, const std::u16string& alias,
                                   DWORD uid, const MessageHandler& handler) override;

    const std::u16string& getName() const { return name_; }
    const std::u16string& getSecondName() const { return secondName_; }
    const ModuleSettings& getSettings() const { return settings_; }
    const std::shared_ptr<internal::ModuleManagerShim>& getManagerShim() const {
        return managerShim_;
    }
    const std::shared_ptr<MessageBus>& getMessageBus() const { return messageBus_; }
    const std::shared_ptr<Ambertide::IOCContainer>& getIocContainer() const {
        return iocContainer_;
    }

private:
    // Runs a bus operation on the stored client; MODULE_STATUS_INVALID_STATE (logged) before
    // base initialisation has stored one.
    ModuleStatus forward(const std::function<ModuleStatus(MessageBus&)>& call);

protected:
    std::u16string name_;
    std::u16string secondName_;
    ModuleSettings settings_;
    std::shared_ptr<internal::ModuleManagerShim> managerShim_;
    std::shared_ptr<MessageBus> messageBus_;
    std::shared_ptr<Ambertide::IOCContainer> iocContainer_;
};

}  // namespace Ostrand

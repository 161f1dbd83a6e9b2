/*
 * Implements the module base class. The constructor makes sure there is always an IOC container.
 * baseInitialize stores what the manager hands over and registers the bus in that container. The
 * four lifecycle hooks do nothing and succeed until a module class overrides them. Every bus
 * operation goes through forward, which checks that a bus is stored and then runs a lambda that
 * calls the same operation on it, so the module can be used wherever a MessageBus is expected.
 * directMessage needs the stored bus to be a MessageBusClient, and unload passes the stored name
 * to the manager shim.
 */
#include "framework/module/BaseModule.h"

#include "diagnostics/ETWLogging.h"
#include "framework/bus/MessageBusClient.h"

namespace Ostrand {

// A null argument gets a new empty container, so iocContainer_ is never null after construction;
// baseInitialize relies on this when it registers the bus without a check.
BaseModule::BaseModule(std::shared_ptr<Ambertide::IOCContainer> iocContainer)
    : iocContainer_(iocContainer ? std::move(iocContainer)
                                 : std::make_shared<Ambertide::IOCContainer>()) {}

// The default hooks keep a module class that overrides only some of them valid; the entries treat
// their success as a normal step.
ModuleStatus BaseModule::initialize() {
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus BaseModule::start() {
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus BaseModule::stop() {
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus BaseModule::uninitialize() {
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus BaseModule::baseInitialize(const std::u16string& name,
                                        const std::u16string& secondName,
                                        const ModuleSettings& settings,
                                        const std::shared_ptr<internal::ModuleManagerShim>& shim,
                                        const std::shared_ptr<MessageBus>& bus) {
    // Each copy is skipped when the argument is the member itself, as in a second call made with
    // getName(), getSecondName() and getSettings().
    if (&name != &name_) {
        name_ = name;
    }
    if (&secondName != &secondName_) {
        secondName_ = secondName;
    }
    if (&settings != &settings_) {
        settings_ = settings;
    }
    // The names and settings are already copied when this check fails, so a rejected call still
    // changes them.
    if (!shim) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::BaseModule::baseInitialize",
                u"Invalid module manager object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // The shim is stored before the bus is checked, so a null bus leaves the new shim together
    // with any earlier bus.
    managerShim_ = shim;
    if (!bus) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::BaseModule::baseInitialize",
                u"Invalid message bus object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    messageBus_ = bus;
    // registerFactory replaces an earlier registration under the same name, so after a repeated
    // call the container hands out only the newest bus.
    iocContainer_->registerFactory<MessageBus>(Ambertide::kUnnamedRegistration, messageBus_);
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus BaseModule::directMessage(const std::shared_ptr<Message>& message) {
    // dispatch exists only on MessageBusClient. A null bus (before base initialisation) or a
    // MessageBus of another kind casts to null and ends in MODULE_STATUS_INVALID_STATE.
    auto* client = dynamic_cast<MessageBusClient*>(messageBus_.get());
    if (client == nullptr) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::BaseModule::directMessage",
                u"Failed to process direct message. Invalid message bus client.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // The dispatch status goes back to the caller unchanged; a failure is only logged, together
    // with the module name.
    const ModuleStatus status = client->dispatch(message);
    if (status != MODULE_STATUS_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::BaseModule::directMessage",
                u"Failed to process direct message. Module: %ls. Module Status: %ls(%lu)", name_,
                getModuleStatusName(status), status);
    }
    return status;
}

ModuleStatus BaseModule::unload() {
    // Without a shim nobody would ever unload the module: report a failure instead of success,
    // so a caller that waits for the unload does not wait forever.
    if (!managerShim_) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::BaseModule::unload",
                u"Failed to unload module due to nullptr");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Before base initialisation name_ is empty, so the shim is asked to unload an empty name.
    const ModuleStatus status = managerShim_->unload(name_.c_str());
    if (status != MODULE_STATUS_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::BaseModule::unload",
                u"Failed to unload module. Error code: %lu.", status);
    }
    return status;
}

ModuleStatus BaseModule::forward(const std::function<ModuleStatus(MessageBus&)>& call) {
    if (!messageBus_) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::BaseModule::forward",
                u"No message bus: the module is not initialised.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // The call runs synchronously here, so every lambda below may capture its arguments by
    // reference, including the reply out-parameter.
    return call(*messageBus_);
}

ModuleStatus BaseModule::publish(const std::shared_ptr<Message>& message) {
    return forward([&](MessageBus& bus) { return bus.publish(message); });
}

ModuleStatus BaseModule::publishAsActiveSession(const std::shared_ptr<Message>& message) {
    return forward([&](MessageBus& bus) { return bus.publishAsActiveSession(message); });
}

ModuleStatus BaseModule::request(const std::shared_ptr<Message>& message,
                                 const ReplyHandler& handler, ULONGLONG timeoutMs) {
    return forward([&](MessageBus& bus) { return bus.request(message, handler, timeoutMs); });
}

ModuleStatus BaseModule::request(const std::shared_ptr<Message>& message,
                                 std::shared_ptr<Reply>& reply, ULONGLONG timeoutMs) {
    // The reply is filled by the bus; when forward fails with MODULE_STATUS_INVALID_STATE it is
    // left as the caller passed it.
    return forward([&](MessageBus& bus) { return bus.request(message, reply, timeoutMs); });
}

ModuleStatus BaseModule::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                const ReplyHandler& handler, ULONGLONG timeoutMs) {
    return forward(
        [&](MessageBus& bus) { return bus.requestAsActiveSession(message, handler, timeoutMs); });
}

ModuleStatus BaseModule::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                std::shared_ptr<Reply>& reply,
                                                ULONGLONG timeoutMs) {
    return forward(
        [&](MessageBus& bus) { return bus.requestAsActiveSession(message, reply, timeoutMs); });
}

ModuleStatus BaseModule::subscribe(const std::u16string& name, const std::u16string& alias,
                                   const MessageHandler& handler) {
    return forward([&](MessageBus& bus) { return bus.subscribe(name, alias, handler); });
}

ModuleStatus BaseModule::subscribe(const std::u16string& name, const MessageHandler& handler) {
    return forward([&](MessageBus& bus) { return bus.subscribe(name, handler); });
}

ModuleStatus BaseModule::subscribeSession(const std::u16string& name, const std::u16string& alias,
                                          const MessageHandler& handler) {
    return forward([&](MessageBus& bus) { return bus.subscribeSession(name, alias, handler); });
}

ModuleStatus BaseModule::subscribeSession(const std::u16string& name,
                                          const MessageHandler& handler) {
    return forward([&](MessageBus& bus) { return bus.subscribeSession(name, handler); });
}

ModuleStatus BaseModule::subscribeFilter(const std::u16string& pattern, const std::u16string& alias,
                                         const MessageHandler& handler) {
    return forward([&](MessageBus& bus) { return bus.subscribeFilter(pattern, alias, handler); });
}

ModuleStatus BaseModule::subscribeFilter(const std::u16string& pattern,
                                         const MessageHandler& handler) {
    return forward([&](MessageBus& bus) { return bus.subscribeFilter(pattern, handler); });
}

ModuleStatus BaseModule::subscribeFilterSession(const std::u16string& pattern,
                                                const std::u16string& alias,
                                                const MessageHandler& handler) {
    return forward(
        [&](MessageBus& bus) { return bus.subscribeFilterSession(pattern, alias, handler); });
}

ModuleStatus BaseModule::subscribeFilterSession(const std::u16string& pattern,
                                                const MessageHandler& handler) {
    return forward([&](MessageBus& bus) { return bus.subscribeFilterSession(pattern, handler); });
}

// The alias is the one given to a subscribe overload that takes an alias.
ModuleStatus BaseModule::unsubscribe(const std::u16string& alias) {
    return forward([&](MessageBus& bus) { return bus.unsubscribe(alias); });
}

ModuleStatus BaseModule::subscribeFromUser(const std::u16string& name, const std::u16string& alias,
                                           DWORD uid, const MessageHandler& handler) {
    return forward(
        [&](MessageBus& bus) { return bus.subscribeFromUser(name, alias, uid, handler); });
}

}  // namespace Ostrand

/*
 * Adapts one MessageBus to another. Each operation checks for a wrapped bus, hands its arguments
 * unchanged to the same-named operation of that bus and returns that bus's status as is. The
 * constructor also puts the wrapped bus in an inversion-of-control container, creating the
 * container when none is given, so code that resolves MessageBus from the container reaches the
 * same bus. Every operation goes through the private forward template, the single place that
 * handles an empty bus.
 */
#include "framework/host/MessageBusBridge.h"

#include "diagnostics/ETWLogging.h"

namespace Ostrand {

MessageBusBridge::MessageBusBridge(std::u16string moduleName, std::shared_ptr<MessageBus> bus,
                                   std::shared_ptr<Ambertide::IOCContainer> container)
    : moduleName_(std::move(moduleName)),
      bus_(std::move(bus)),
      container_(container ? std::move(container) : std::make_shared<Ambertide::IOCContainer>()) {
    // Reads bus_ rather than the parameter, because the parameter was moved from in the
    // initialiser list.
    container_->registerFactory<MessageBus>(Ambertide::kUnnamedRegistration, bus_);
}

MessageBusBridge::~MessageBusBridge() = default;

// Every instantiation comes from this file's wrappers. Their lambdas capture the arguments by
// reference, which holds because call runs before forward returns.
template <typename Call>
ModuleStatus MessageBusBridge::forward(LPCWSTR function, Call&& call) {
    // The check runs on every call, so a bridge built with an empty bus answers each operation
    // with MODULE_STATUS_INVALID_STATE.
    if (!bus_) {
        ZEL_LOG(ETWLogging::LevelError, function, u"Invalid message bus object.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // The wrapped bus's status comes back untouched; the bridge neither logs it nor maps it.
    return call(*bus_);
}

ModuleStatus MessageBusBridge::publish(const std::shared_ptr<Message>& message) {
    return forward(u"Ostrand::MessageBusBridge::publish",
                   [&](MessageBus& bus) { return bus.publish(message); });
}

ModuleStatus MessageBusBridge::publishAsActiveSession(const std::shared_ptr<Message>& message) {
    return forward(u"Ostrand::MessageBusBridge::publishAsActiveSession",
                   [&](MessageBus& bus) { return bus.publishAsActiveSession(message); });
}

ModuleStatus MessageBusBridge::request(const std::shared_ptr<Message>& message,
                                       const ReplyHandler& handler, ULONGLONG timeoutMs) {
    // Both request overloads log under the same function name, so a log line does not tell the
    // handler form from the reply form.
    return forward(u"Ostrand::MessageBusBridge::request",
                   [&](MessageBus& bus) { return bus.request(message, handler, timeoutMs); });
}

ModuleStatus MessageBusBridge::request(const std::shared_ptr<Message>& message,
                                       std::shared_ptr<Reply>& reply, ULONGLONG timeoutMs) {
    // The wrapped bus fills reply through the reference captured by the lambda; with an empty bus,
    // reply is left as the caller passed it.
    return forward(u"Ostrand::MessageBusBridge::request",
                   [&](MessageBus& bus) { return bus.request(message, reply, timeoutMs); });
}

ModuleStatus MessageBusBridge::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                      const ReplyHandler& handler,
                                                      ULONGLONG timeoutMs) {
    return forward(u"Ostrand::MessageBusBridge::requestAsActiveSession", [&](MessageBus& bus) {
        // timeoutMs is passed through unchanged; the bridge adds no timing of its own.
        return bus.requestAsActiveSession(message, handler, timeoutMs);
    });
}

ModuleStatus MessageBusBridge::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                      std::shared_ptr<Reply>& reply,
                                                      ULONGLONG timeoutMs) {
    return forward(u"Ostrand::MessageBusBridge::requestAsActiveSession", [&](MessageBus& bus) {
        return bus.requestAsActiveSession(message, reply, timeoutMs);
    });
}

ModuleStatus MessageBusBridge::subscribe(const std::u16string& name, const std::u16string& alias,
                                         const MessageHandler& handler) {
    return forward(u"Ostrand::MessageBusBridge::subscribe",
                   [&](MessageBus& bus) { return bus.subscribe(name, alias, handler); });
}

ModuleStatus MessageBusBridge::subscribe(const std::u16string& name,
                                         const MessageHandler& handler) {
    // The alias-less overload goes to the alias-less overload of the wrapped bus, not to the
    // three-argument form with an alias filled in.
    return forward(u"Ostrand::MessageBusBridge::subscribe",
                   [&](MessageBus& bus) { return bus.subscribe(name, handler); });
}

ModuleStatus MessageBusBridge::subscribeSession(const std::u16string& name,
                                                const std::u16string& alias,
                                                const MessageHandler& handler) {
    return forward(u"Ostrand::MessageBusBridge::subscribeSession",
                   [&](MessageBus& bus) { return bus.subscribeSession(name, alias, handler); });
}

ModuleStatus MessageBusBridge::subscribeSession(const std::u16string& name,
                                                const MessageHandler& handler) {
    return forward(u"Ostrand::MessageBusBridge::subscribeSession",
                   [&](MessageBus& bus) { return bus.subscribeSession(name, handler); });
}

ModuleStatus MessageBusBridge::subscribeFilter(const std::u16string& pattern,
                                               const std::u16string& alias,
                                               const MessageHandler& handler) {
    return forward(u"Ostrand::MessageBusBridge::subscribeFilter",
                   [&](MessageBus& bus) { return bus.subscribeFilter(pattern, alias, handler); });
}

ModuleStatus MessageBusBridge::subscribeFilter(const std::u16string& pattern,
                                               const MessageHandler& handler) {
    return forward(u"Ostrand::MessageBusBridge::subscribeFilter",
                   [&](MessageBus& bus) { return bus.subscribeFilter(pattern, handler); });
}

ModuleStatus MessageBusBridge::subscribeFilterSession(const std::u16string& pattern,
                                                      const std::u16string& alias,
                                                      const MessageHandler& handler) {
    return forward(u"Ostrand::MessageBusBridge::subscribeFilterSession", [&](MessageBus& bus) {
        return bus.subscribeFilterSession(pattern, alias, handler);
    });
}

ModuleStatus MessageBusBridge::subscribeFilterSession(const std::u16string& pattern,
                                                      const MessageHandler& handler) {
    return forward(u"Ostrand::MessageBusBridge::subscribeFilterSession",
                   [&](MessageBus& bus) { return bus.subscribeFilterSession(pattern, handler); });
}

ModuleStatus MessageBusBridge::subscribeFromUser(const std::u16string& name,
                                                 const std::u16string& alias, DWORD uid,
                                                 const MessageHandler& handler) {
    return forward(u"Ostrand::MessageBusBridge::subscribeFromUser", [&](MessageBus& bus) {
        // uid is passed through without a check here.
        return bus.subscribeFromUser(name, alias, uid, handler);
    });
}

ModuleStatus MessageBusBridge::unsubscribe(const std::u16string& alias) {
    return forward(u"Ostrand::MessageBusBridge::unsubscribe",
                   [&](MessageBus& bus) { return bus.unsubscribe(alias); });
}

}  // namespace Ostrand

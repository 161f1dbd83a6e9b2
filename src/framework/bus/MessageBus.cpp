/*
 * Supplies the default user-filtered subscription. The handler is wrapped so that null messages
 * and messages whose originator uid differs are answered with success and dropped, and the wrapped
 * handler is subscribed by name under the alias.
 */
#include "framework/bus/MessageBus.h"

#include "framework/bus/MessageOriginator.h"

namespace Ostrand {

MessageHandler UidFiltered(DWORD uid, const MessageHandler& handler) {
    return [uid, handler](const std::shared_ptr<Message>& message) -> ModuleStatus {
        if (!message || readMessageOriginator(message->getHeader()).uid != uid) {
            return MODULE_STATUS_SUCCESS;
        }
        return handler(message);
    };
}

ModuleStatus MessageBus::subscribeFromUser(const std::u16string& name, const std::u16string& alias,
                                           DWORD uid, const MessageHandler& handler) {
    return subscribe(name, alias, UidFiltered(uid, handler));
}

}  // namespace Ostrand

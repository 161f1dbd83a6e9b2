// The calls behind a root handle's listener (core/Expectations.h): its expectations at the
// shared bus's registry over the root bus, its well-known name and its acknowledgements.
#include "core/Connection.h"
#include "core/DBusOwners.h"
#include "core/Log.h"
#include "core/Registry.h"

namespace tidewire {

namespace {

// A method call with a string and a number; null when out of memory.
DBusMessage* NewCall(const char* destination, const char* path, const char* interface,
                     const char* method, const char* text, dbus_uint32_t number) {
    // Either failure, no message or no room for the arguments, gives null.
    MessageRef call(dbus_message_new_method_call(destination, path, interface, method));
    if (call.message == nullptr ||
        !dbus_message_append_args(call.message, DBUS_TYPE_STRING, &text, DBUS_TYPE_UINT32, &number,
                                  DBUS_TYPE_INVALID)) {
        return nullptr;
    }
    // The holder gives up its pointer, so the built message belongs to whichever holder the caller
    // puts it in, as ExpectUser and OwnName do.
    DBusMessage* built = call.message;
    call.message = nullptr;
    return built;
}

}  // namespace

bool Connection::ExpectUser(const std::string& listener, uint32_t uid, bool expect) {
    const char* name = listener.c_str();
    // Goes to the shared registry's name on the root bus with the listener and uid: expect chooses
    // Expect, false chooses Forget.
    MessageRef call(NewCall(registry::kSharedName, registry::kPath, registry::kInterface,
                            expect ? registry::kExpect : registry::kForget, name, uid));
    Error error;
    MessageRef reply(CallBuilt(call.message, &error.error));
    // No reply counts as failure; the warning names the uid, the listener and the error text.
    if (reply.message == nullptr) {
        Log(LogLevel::Warning, "the registry did not %s uid %u's connections for %s: %s",
            expect ? "expect" : "forget", uid, name, error.text());
        return false;
    }
    return true;
}

bool Connection::OwnName(const std::string& name) {
    const char* text = name.c_str();
    // DO_NOT_QUEUE makes the request fail at once when another owns the name, so the request is
    // never left waiting in line for it.
    MessageRef call(NewCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "RequestName",
                            text, DBUS_NAME_FLAG_DO_NOT_QUEUE));
    Error error;
    MessageRef reply(CallBuilt(call.message, &error.error));
    dbus_uint32_t result = 0;
    // Three ways fail: no reply, an answer without the number, or any result but primary owner, so
    // an ALREADY_OWNER answer also returns false.
    if (reply.message == nullptr ||
        !dbus_message_get_args(reply.message, &error.error, DBUS_TYPE_UINT32, &result,
                               DBUS_TYPE_INVALID) ||
        result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        // Without an error set, only the result failed, which is reported as another owning the
        // name.
        Log(LogLevel::Warning, "cannot own %s on the bus: %s", text,
            reply.message == nullptr || dbus_error_is_set(&error.error) ? error.text()
                                                                        : "another owns it");
        return false;
    }
    return true;
}

bool Connection::Acknowledge(const std::string& newcomer) {
    // Sent to the registry's own name on the bus the caller uses.
    MessageRef call(dbus_message_new_method_call(registry::kName, registry::kPath,
                                                 registry::kInterface, registry::kAck));
    const char* name = newcomer.c_str();
    if (call.message == nullptr ||
        !dbus_message_append_args(call.message, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return false;
    }
    // The registry sends no answer to Ack, so true only means the message was queued.
    dbus_message_set_no_reply(call.message, TRUE);
    return Send(call.message);
}

}  // namespace tidewire

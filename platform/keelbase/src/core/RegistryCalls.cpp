/*
 * Turns a libdbus method call into a KeptCall that holds only whom to answer and the call's one
 * string, and builds returns and errors from that record alone. KeepCall checks the path and
 * signature before it reads the body. WaitingCalls counts calls waiting per caller and in total:
 * each Admitted call needs exactly one Finished. DaemonTimeouts runs libdbus timeouts from an
 * outside loop: Keep registers the callbacks, and the loop then sleeps until Next and calls
 * HandleDue.
 */
#include "core/RegistryCalls.h"

#include <algorithm>
#include <cstring>

#include "core/Registry.h"

namespace tidewire::registry {

CallShape KeepCall(DBusMessage* call, bool takesArgument, KeptCall& kept) {
    const char* sender = dbus_message_get_sender(call);
    const char* member = dbus_message_get_member(call);
    // A call without a sender or member is refused before its path or body is looked at, and kept
    // is left untouched.
    if (sender == nullptr || member == nullptr) {
        return CallShape::NoSender;
    }
    // The signature is in the header, so the body is judged before anything of it is read.
    const char* signature = dbus_message_get_signature(call);
    // The signature must be exactly "s" for a method that takes an argument and empty otherwise.
    // For example, "ss", or "s" sent to a method that takes none, gives NotServed.
    if (!dbus_message_has_path(call, kPath) ||
        std::strcmp(signature, takesArgument ? DBUS_TYPE_STRING_AS_STRING : "") != 0) {
        return CallShape::NotServed;
    }
    // Reset only once the shape passes, so a TooLarge or failed read leaves an empty record, not
    // the previous call's fields.
    kept = KeptCall{};
    if (takesArgument) {
        DBusMessageIter iter;
        const char* argument = nullptr;
        if (!dbus_message_iter_init(call, &iter)) {
            return CallShape::NotServed;
        }
        // The pointer is into the message; the assign below copies it, so kept never depends on
        // the message staying alive.
        dbus_message_iter_get_basic(&iter, &argument);
        const size_t bytes = std::strlen(argument);
        // A 4096-byte argument is kept; a 4097-byte one is TooLarge.
        if (bytes > kMaxArgumentBytes) {
            return CallShape::TooLarge;
        }
        kept.argument.assign(argument, bytes);
        kept.hasArgument = true;
    }
    // Copied into strings, so they outlive the message that libdbus lets go.
    kept.member = member;
    kept.sender = sender;
    kept.serial = dbus_message_get_serial(call);
    kept.noReply = dbus_message_get_no_reply(call);
    return CallShape::Kept;
}

namespace {

// An answer to the call, addressed and numbered as dbus_message_new_method_return would.
DBusMessage* NewAnswer(const KeptCall& call, int type) {
    // Built by hand from the kept sender and serial, since the call's message may no longer exist.
    // Any failure unrefs the message and yields null.
    DBusMessage* answer = dbus_message_new(type);
    if (answer == nullptr) {
        return nullptr;
    }
    if (!dbus_message_set_destination(answer, call.sender.c_str()) ||
        !dbus_message_set_reply_serial(answer, call.serial)) {
        dbus_message_unref(answer);
        return nullptr;
    }
    // Nothing answers an answer, so none is asked for.
    dbus_message_set_no_reply(answer, TRUE);
    return answer;
}

}  // namespace

DBusMessage* NewReturn(const KeptCall& call) {
    return NewAnswer(call, DBUS_MESSAGE_TYPE_METHOD_RETURN);
}

DBusMessage* NewError(const KeptCall& call, const char* name, const char* text) {
    // A null from NewAnswer passes straight through. If naming the error or appending its text
    // fails, the half-built message is freed.
    DBusMessage* error = NewAnswer(call, DBUS_MESSAGE_TYPE_ERROR);
    if (error != nullptr &&
        (!dbus_message_set_error_name(error, name) ||
         !dbus_message_append_args(error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))) {
        dbus_message_unref(error);
        return nullptr;
    }
    return error;
}

WaitingCalls::Admission WaitingCalls::Admit(const std::string& caller) {
    // The total is checked first, so a NameFull refusal adds no per-caller entry.
    if (waiting_ >= kMaxWaiting) {
        return Admission::NameFull;
    }
    // operator[] creates a zero count for a new caller.
    size_t& count = perCaller_[caller];
    if (count >= kMaxPerCaller) {
        return Admission::CallerFull;
    }
    ++count;
    ++waiting_;
    return Admission::Admitted;
}

void WaitingCalls::Finished(const std::string& caller) {
    auto it = perCaller_.find(caller);
    // A caller with no count is ignored, so an unmatched Finished cannot drive waiting_ below the
    // admitted calls.
    if (it == perCaller_.end()) {
        return;
    }
    --waiting_;
    // The entry is erased at zero, so Callers() counts only callers with calls still waiting.
    if (--it->second == 0) {
        perCaller_.erase(it);
    }
}

bool DaemonTimeouts::Keep(DBusConnection* connection) {
    // this is passed as the callbacks' data with no free function, so every callback reaches this
    // object through that pointer.
    return dbus_connection_set_timeout_functions(connection, &Added, &Removed, &Toggled, this,
                                                 nullptr);
}

DaemonTimeouts::Clock::time_point DaemonTimeouts::Next() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [timeout, due] : armed_) {
        // A linear scan. An empty list leaves max, which tells the loop nothing is due.
        next = std::min(next, due);
    }
    return next;
}

void DaemonTimeouts::HandleDue(Clock::time_point now) {
    // Due timeouts are gathered first, because dbus_timeout_handle can call Removed or Toggled,
    // and those change armed_ and would invalidate a live iterator.
    std::vector<DBusTimeout*> due;
    for (const auto& [timeout, when] : armed_) {
        if (when <= now) {
            due.push_back(timeout);
        }
    }
    for (DBusTimeout* timeout : due) {
        // Handling one may remove others (a pending call's completion removes its own).
        auto it = std::find_if(armed_.begin(), armed_.end(),
                               [timeout](const auto& armed) { return armed.first == timeout; });
        if (it == armed_.end()) {
            continue;
        }
        // The timeout is rearmed before it is handled, so a Toggled or Removed inside the handler
        // has the last word. The next due time counts from now: with a 10000 ms interval handled
        // at t, it is next due at t+10 s.
        it->second = now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
        dbus_timeout_handle(timeout);
    }
}

dbus_bool_t DaemonTimeouts::Added(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<DaemonTimeouts*>(data);
    // A disabled timeout is not armed until Toggled reports it enabled.
    if (dbus_timeout_get_enabled(timeout)) {
        self->Arm(timeout, Clock::now());
    }
    return TRUE;
}

void DaemonTimeouts::Removed(DBusTimeout* timeout, void* data) {
    static_cast<DaemonTimeouts*>(data)->Disarm(timeout);
}

void DaemonTimeouts::Toggled(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<DaemonTimeouts*>(data);
    // Toggled always disarms first, so re-enabling restarts the full interval from now.
    self->Disarm(timeout);
    if (dbus_timeout_get_enabled(timeout)) {
        self->Arm(timeout, Clock::now());
    }
}

void DaemonTimeouts::Arm(DBusTimeout* timeout, Clock::time_point now) {
    // Disarm first, so each timeout appears at most once in armed_.
    Disarm(timeout);
    armed_.emplace_back(timeout,
                        now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout)));
}

void DaemonTimeouts::Disarm(DBusTimeout* timeout) {
    std::erase_if(armed_, [timeout](const auto& armed) { return armed.first == timeout; });
}

}  // namespace tidewire::registry

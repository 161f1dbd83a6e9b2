// The logind functions the session area calls, bound to libsystemd the first time one is
// called: a process that never asks about sessions does not map libsystemd. Without the library
// the machine behaves as one booted without systemd: sd_booted answers 0 and the queries fail.
#include <systemd/sd-daemon.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>

#include "base/LazyLibrary.h"

namespace {

// A function-local static, so there is one library object per process, built the first time a
// logind call needs it.
win32::LazyLibrary& Libsystemd() {
    static win32::LazyLibrary library("libsystemd.so.0");
    return library;
}

// Forwards to the libsystemd function of the same name with the given arguments, or answers
// fallback when it cannot be bound. __VA_OPT__ drops the comma for calls without arguments, such
// as sd_booted.
#define ZEL_LOGIND_CALL(name, fallback, ...) \
    ZEL_LAZY_CALL(Libsystemd(), name, fallback __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

extern "C" {

int sd_booted(void) {
    ZEL_LOGIND_CALL(sd_booted, 0);
}
int sd_get_sessions(char*** sessions) {
    // -ENOSYS follows the sd_* convention of negative errno results, so callers treat a missing
    // library as a failed query.
    ZEL_LOGIND_CALL(sd_get_sessions, -ENOSYS, sessions);
}
int sd_pid_get_session(pid_t pid, char** session) {
    ZEL_LOGIND_CALL(sd_pid_get_session, -ENOSYS, pid, session);
}
int sd_seat_get_active(const char* seat, char** session, uid_t* uid) {
    ZEL_LOGIND_CALL(sd_seat_get_active, -ENOSYS, seat, session, uid);
}
int sd_session_get_seat(const char* session, char** seat) {
    ZEL_LOGIND_CALL(sd_session_get_seat, -ENOSYS, session, seat);
}
int sd_session_get_state(const char* session, char** state) {
    ZEL_LOGIND_CALL(sd_session_get_state, -ENOSYS, session, state);
}
int sd_session_get_uid(const char* session, uid_t* uid) {
    ZEL_LOGIND_CALL(sd_session_get_uid, -ENOSYS, session, uid);
}
int sd_session_is_active(const char* session) {
    ZEL_LOGIND_CALL(sd_session_is_active, -ENOSYS, session);
}
int sd_session_get_display(const char* session, char** display) {
    ZEL_LOGIND_CALL(sd_session_get_display, -ENOSYS, session, display);
}
int sd_bus_open_system(sd_bus** bus) {
    ZEL_LOGIND_CALL(sd_bus_open_system, -ENOSYS, bus);
}
int sd_bus_path_encode(const char* prefix, const char* external_id, char** ret_path) {
    ZEL_LOGIND_CALL(sd_bus_path_encode, -ENOSYS, prefix, external_id, ret_path);
}
int sd_bus_get_property_trivial(sd_bus* bus, const char* destination, const char* path,
                                const char* interface, const char* member, sd_bus_error* ret_error,
                                char type, void* ret_ptr) {
    ZEL_LOGIND_CALL(sd_bus_get_property_trivial, -ENOSYS, bus, destination, path, interface, member,
                    ret_error, type, ret_ptr);
}
sd_bus* sd_bus_flush_close_unref(sd_bus* bus) {
    // The nullptr fallback matches the function's own null result, so callers need not tell a
    // missing library apart from a released bus.
    ZEL_LOGIND_CALL(sd_bus_flush_close_unref, nullptr, bus);
}
void sd_bus_error_free(sd_bus_error* error) {
    // The function returns void, so the macro's fallback value has no place here. The function
    // pointer is resolved once, and the call is skipped when it cannot be bound.
    static auto* const function =
        win32::LazyFunction<decltype(::sd_bus_error_free)>(Libsystemd(), "sd_bus_error_free");
    if (function != nullptr) {
        function(error);
    }
}

}  // extern "C"

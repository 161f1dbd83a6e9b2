#include "core/Sessions.h"

#include <systemd/sd-login.h>

#include <cstdlib>

#include "zelsession.h"

namespace tidewire {

namespace {

// Owns a string that sd-login allocated.
struct SdString {
    char* text = nullptr;
    ~SdString() { std::free(text); }
};

}  // namespace

uint32_t SessionNumber(std::string_view sessionName) {
    return win32::SessionNumberOfLogindId(sessionName);
}

uint32_t SessionOfProcess(pid_t pid) {
    SdString session;
    if (pid <= 0 || sd_pid_get_session(pid, &session.text) < 0 || session.text == nullptr) {
        return 0;
    }
    return SessionNumber(session.text);
}

uint32_t ActiveConsoleSession() {
    SdString session;
    if (sd_seat_get_active("seat0", &session.text, nullptr) < 0 || session.text == nullptr) {
        return 0;
    }
    return SessionNumber(session.text);
}

}  // namespace tidewire

#include "core/Sessions.h"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace tidewire {

namespace {

// Owns a string that sd-login allocated.
struct SdString {
    char* text = nullptr;
    ~SdString() { std::free(text); }
};

}  // namespace

uint32_t SessionNumber(std::string_view sessionName) {
    if (sessionName.empty()) {
        return 0;
    }
    uint64_t number = 0;
    bool decimal = true;
    for (char c : sessionName) {
        if (c < '0' || c > '9') {
            decimal = false;
            break;
        }
        number = number * 10 + uint64_t(c - '0');
        if (number > 0x7FFFFFFF) {
            return 0;
        }
    }
    if (decimal) {
        return uint32_t(number);
    }
    uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : sessionName) {
        hash = (hash ^ uint8_t(c)) * 16777619u;
    }
    return hash | 0x80000000u;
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

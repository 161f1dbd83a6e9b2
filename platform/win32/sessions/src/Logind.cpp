/*
 * Builds Session records from systemd-logind. sd-login calls supply each session's user, state,
 * seat and display, and one system-bus connection per listing reads each session's LockedHint and
 * Leader properties. The leader's environment then gives the X authority file. A property that
 * cannot be read leaves its field at the default, and only a failing sd_get_sessions makes the
 * listing fail. Logind's text ids become numbers through win32::SessionNumberOfLogindId.
 */
#include "Logind.h"

#include <fcntl.h>
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "zelsession.h"

namespace zelsessions {
namespace {

// Owns a string that sd-login allocated.
struct SdString {
    // sd-login allocates these strings with malloc, so the destructor frees them on every return
    // path; when the call failed, `text` is null and free does nothing.
    char* text = nullptr;
    ~SdString() { std::free(text); }
};

// XAUTHORITY from a process's environment (the session leader's), empty when unreadable.
std::string XauthorityOf(pid_t pid) {
    // A missing process or an unreadable environ gives an empty stream, so `text` is empty, the
    // loop never runs, and the result is "".
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)),
                           std::istreambuf_iterator<char>());
    const std::string key = "XAUTHORITY=";
    size_t start = 0;
    while (start < text.size()) {
        // Environment entries are separated by zero bytes, and the last one may have none after
        // it, so the end of the text closes it.
        size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // The key only matches at the start of an entry. For "HOME=/root\0XAUTHORITY=/x\0", start
        // is 11 and end is 24, so the result is substr(22, 2) = "/x".
        if (text.compare(start, key.size(), key) == 0) {
            return text.substr(start + key.size(), end - start - key.size());
        }
        start = end + 1;
    }
    return "";
}

// Reads the LockedHint and Leader properties of a logind session over the system bus.
void SessionProperties(sd_bus* bus, const std::string& logindId, Lock* lock, pid_t* leader) {
    *lock = Lock::Unknown;
    *leader = 0;
    char* path = nullptr;
    // Without a bus, or with an id that cannot be encoded as an object path, the outputs stay
    // Unknown and 0.
    if (bus == nullptr ||
        sd_bus_path_encode("/org/freedesktop/login1/session", logindId.c_str(), &path) < 0) {
        return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                    &locked) >= 0) {
        *lock = locked ? Lock::Locked : Lock::Unlocked;
    }
    // This releases whatever the LockedHint call stored, so the same error struct can serve the
    // Leader call.
    sd_bus_error_free(&error);
    // Leader is a D-Bus 'u', so it is read into a uint32_t before the conversion to pid_t.
    uint32_t pid = 0;
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                    "org.freedesktop.login1.Session", "Leader", &error, 'u',
                                    &pid) >= 0) {
        *leader = static_cast<pid_t>(pid);
    }
    sd_bus_error_free(&error);
    std::free(path);
}

}  // namespace

int LogindSessions(std::vector<Session>* sessions) {
    char** ids = nullptr;
    const int count = sd_get_sessions(&ids);
    if (count < 0) {
        // sd_get_sessions reports failure as a negative errno, and this returns it positive,
        // following the header's errno convention.
        return -count;
    }
    sd_bus* bus = nullptr;
    // A failed bus connection is not an error: each session just keeps lock Unknown and gets no X
    // authority.
    if (sd_bus_open_system(&bus) < 0) {
        bus = nullptr;
    }
    std::vector<Session> found;
    for (int i = 0; i < count; ++i) {
        Session session;
        session.id = win32::SessionNumberOfLogindId(ids[i]);
        uid_t uid = 0;
        // hasUser is set as soon as logind gives a uid. The name and gid are filled only when the
        // passwd lookup succeeds, so a user unknown to passwd has hasUser set with an empty name.
        if (sd_session_get_uid(ids[i], &uid) >= 0) {
            session.hasUser = true;
            session.uid = uid;
            struct passwd entry {};
            struct passwd* user = nullptr;
            char buffer[4096];
            if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &user) == 0 && user != nullptr) {
                session.user = entry.pw_name;
                session.gid = entry.pw_gid;
            }
        }
        SdString state;
        // Being active wins. Otherwise logind's "online" maps to Connected, and any other state,
        // or a failed query, maps to Disconnected.
        if (sd_session_is_active(ids[i]) > 0) {
            session.state = State::Active;
        } else if (sd_session_get_state(ids[i], &state.text) >= 0 &&
                   std::string(state.text) == "online") {
            session.state = State::Connected;
        } else {
            session.state = State::Disconnected;
        }
        SdString seat;
        // Only a session on seat0 counts as a console session.
        session.console =
            sd_session_get_seat(ids[i], &seat.text) >= 0 && std::string(seat.text) == "seat0";
        SdString display;
        if (sd_session_get_display(ids[i], &display.text) >= 0 && display.text != nullptr) {
            session.display = display.text;
        }
        pid_t leader = 0;
        SessionProperties(bus, ids[i], &session.lock, &leader);
        if (leader > 0) {
            session.xauthority = XauthorityOf(leader);
        }
        found.push_back(std::move(session));
        // Each id is freed once it has been used, and the array itself is freed after the loop.
        std::free(ids[i]);
    }
    std::free(ids);
    if (bus != nullptr) {
        sd_bus_flush_close_unref(bus);
    }
    *sessions = std::move(found);
    // The output is replaced only on success; on the early error return it is left as it was.
    return 0;
}

uint32_t LogindSessionOfProcess(pid_t pid) {
    SdString session;
    // 0 means outside every session, the same meaning SessionOfProcess gives it.
    if (sd_pid_get_session(pid, &session.text) < 0 || session.text == nullptr) {
        return 0;
    }
    return win32::SessionNumberOfLogindId(session.text);
}

uint32_t LogindActiveConsoleSession() {
    SdString session;
    // kNoSession when seat0 has no active session or the query fails.
    if (sd_seat_get_active("seat0", &session.text, nullptr) < 0 || session.text == nullptr) {
        return kNoSession;
    }
    return win32::SessionNumberOfLogindId(session.text);
}

}  // namespace zelsessions

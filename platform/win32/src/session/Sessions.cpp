#include "session/Sessions.h"

#include <zelsession.h>

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace win32 {
namespace {

std::mutex g_sourceLock;
std::shared_ptr<SessionSource>* g_source = nullptr;

std::shared_ptr<SessionSource> MakeDefaultSource() {
    struct stat st {};
    if (sd_booted() > 0 && ::stat("/run/systemd/sessions", &st) == 0) {
        return MakeLogindSessionSource();
    }
    return MakeNoSessionSource();
}

class NoSessionSource final : public SessionSource {
public:
    Result<std::vector<SessionRecord>> Sessions() override {
        return Result<std::vector<SessionRecord>>::Ok({});
    }
    Result<DWORD> SessionOfProcess(pid_t pid) override {
        if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
            return Result<DWORD>::Fail(ERROR_INVALID_PARAMETER);
        }
        return Result<DWORD>::Ok(0);
    }
    DWORD ActiveConsoleSession() override { return kNoSession; }
};

class LogindSessionSource final : public SessionSource {
public:
    Result<std::vector<SessionRecord>> Sessions() override {
        char** ids = nullptr;
        const int count = sd_get_sessions(&ids);
        if (count < 0) {
            return Result<std::vector<SessionRecord>>::Fail(Win32ErrorFromErrno(-count));
        }
        std::vector<SessionRecord> sessions;
        for (int i = 0; i < count; ++i) {
            SessionRecord record;
            record.id = SessionNumberForName(ids[i]);
            uid_t uid = 0;
            if (sd_session_get_uid(ids[i], &uid) >= 0) {
                record.hasUser = true;
                record.uid = uid;
            }
            char* state = nullptr;
            if (sd_session_is_active(ids[i]) > 0) {
                record.state = WTSActive;
            } else if (sd_session_get_state(ids[i], &state) >= 0 &&
                       std::string(state) == "online") {
                record.state = WTSConnected;
            } else {
                record.state = WTSDisconnected;
            }
            std::free(state);
            char* seat = nullptr;
            if (sd_session_get_seat(ids[i], &seat) >= 0 && std::string(seat) == "seat0") {
                record.winStationName = "Console";
            } else {
                record.winStationName = "RDP-Tcp#" + std::to_string(record.id);
            }
            std::free(seat);
            sessions.push_back(std::move(record));
            std::free(ids[i]);
        }
        std::free(ids);
        return Result<std::vector<SessionRecord>>::Ok(std::move(sessions));
    }

    Result<DWORD> SessionOfProcess(pid_t pid) override {
        if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
            return Result<DWORD>::Fail(ERROR_INVALID_PARAMETER);
        }
        char* session = nullptr;
        if (sd_pid_get_session(pid, &session) < 0) {
            return Result<DWORD>::Ok(0);
        }
        const DWORD id = SessionNumberForName(session);
        std::free(session);
        return Result<DWORD>::Ok(id);
    }

    DWORD ActiveConsoleSession() override {
        char* session = nullptr;
        if (sd_seat_get_active("seat0", &session, nullptr) < 0) {
            return kNoSession;
        }
        const DWORD id = SessionNumberForName(session);
        std::free(session);
        return id;
    }
};

}  // namespace

std::shared_ptr<SessionSource> MakeLogindSessionSource() {
    return std::make_shared<LogindSessionSource>();
}

std::shared_ptr<SessionSource> MakeNoSessionSource() {
    return std::make_shared<NoSessionSource>();
}

DWORD SessionNumberForName(const std::string& logindId) {
    return SessionNumberOfLogindId(logindId);
}

std::shared_ptr<SessionSource> SetSessionSource(std::shared_ptr<SessionSource> source) {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    if (g_source == nullptr) {
        g_source = new std::shared_ptr<SessionSource>(MakeDefaultSource());
    }
    auto previous = std::move(*g_source);
    *g_source = source ? std::move(source) : MakeDefaultSource();
    return previous;
}

std::shared_ptr<SessionSource> CurrentSessionSource() {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    if (g_source == nullptr) {
        g_source = new std::shared_ptr<SessionSource>(MakeDefaultSource());
    }
    return *g_source;
}

DWORD CurrentSessionId() {
    auto session = CurrentSessionSource()->SessionOfProcess(::getpid());
    return session.ok() ? session.value : 0;
}

bool CallerIsPrivileged() {
    return ::geteuid() == 0;
}

}  // namespace win32

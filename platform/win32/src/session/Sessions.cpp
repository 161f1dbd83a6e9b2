/*
 * Keeps one process-wide SessionSource behind a mutex and provides two implementations of it. One
 * reports no user sessions; the other copies the zelsessions records into SessionRecord values.
 * The shared source is created with the default on the first call to SetSessionSource or
 * CurrentSessionSource. SetSessionSource swaps in a new source and returns the old one, and a null
 * argument restores the default. CurrentSessionId asks the current source which session the
 * calling process is in.
 */
#include "session/Sessions.h"

#include <zelsession.h>

#include <signal.h>
#include <unistd.h>
#include <zelsessions/Sessions.h>

#include <cerrno>
#include <mutex>

namespace win32 {
namespace {

std::mutex g_sourceLock;
// Allocated on first use and never deleted, so it stays valid for the rest of the process.
std::shared_ptr<SessionSource>* g_source = nullptr;

std::shared_ptr<SessionSource> MakeDefaultSource() {
    return MakeMachineSessionSource();
}

// EBADMSG becomes ERROR_INVALID_DATA; every other errno goes through Win32ErrorFromErrno.
DWORD SessionError(int error) {
    return error == EBADMSG ? ERROR_INVALID_DATA : Win32ErrorFromErrno(error);
}

class NoSessionSource final : public SessionSource {
public:
    Result<std::vector<SessionRecord>> Sessions() override {
        return Result<std::vector<SessionRecord>>::Ok({});
    }
    Result<DWORD> SessionOfProcess(pid_t pid) override {
        // kill with signal 0 only checks that the pid exists. Only ESRCH counts as missing, so a
        // process owned by someone else (EPERM) still answers session 0.
        if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
            return Result<DWORD>::Fail(ERROR_INVALID_PARAMETER);
        }
        return Result<DWORD>::Ok(0);
    }
    DWORD ActiveConsoleSession() override { return kNoSession; }
};

// The machine's one session implementation, shared with the bus library.
class MachineSessionSource final : public SessionSource {
public:
    Result<std::vector<SessionRecord>> Sessions() override {
        using R = Result<std::vector<SessionRecord>>;
        std::vector<zelsessions::Session> found;
        if (int error = zelsessions::ListSessions(&found); error != 0) {
            return R::Fail(SessionError(error));
        }
        std::vector<SessionRecord> sessions;
        for (const auto& session : found) {
            SessionRecord record;
            record.id = session.id;
            // Active maps to WTSActive and Connected to WTSConnected; any other state reads as
            // WTSDisconnected.
            record.state = session.state == zelsessions::State::Active      ? WTSActive
                           : session.state == zelsessions::State::Connected ? WTSConnected
                                                                            : WTSDisconnected;
            record.hasUser = session.hasUser;
            record.uid = session.uid;
            // For example, a non-console session with id 3 is named "RDP-Tcp#3". QuerySession's
            // protocol answer depends on this "RDP" prefix.
            record.winStationName =
                session.console ? "Console" : "RDP-Tcp#" + std::to_string(session.id);
            record.display = session.display;
            record.xauthority = session.xauthority;
            // The lock value is cast directly, so its numeric values must match
            // SessionRecord::locked's convention of 1, 0 and -1.
            record.locked = static_cast<int>(session.lock);
            sessions.push_back(std::move(record));
        }
        return R::Ok(std::move(sessions));
    }

    Result<DWORD> SessionOfProcess(pid_t pid) override {
        uint32_t session = 0;
        // Any nonzero result from zelsessions is reported as ERROR_INVALID_PARAMETER.
        if (pid <= 0 || zelsessions::SessionOfProcess(pid, &session) != 0) {
            return Result<DWORD>::Fail(ERROR_INVALID_PARAMETER);
        }
        return Result<DWORD>::Ok(session);
    }

    DWORD ActiveConsoleSession() override { return zelsessions::ActiveConsoleSession(); }
};

}  // namespace

std::shared_ptr<SessionSource> MakeMachineSessionSource() {
    return std::make_shared<MachineSessionSource>();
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
    // The old source is moved out before it is replaced, so the caller can restore it later by
    // passing it back.
    auto previous = std::move(*g_source);
    *g_source = source ? std::move(source) : MakeDefaultSource();
    return previous;
}

std::shared_ptr<SessionSource> CurrentSessionSource() {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    if (g_source == nullptr) {
        g_source = new std::shared_ptr<SessionSource>(MakeDefaultSource());
    }
    // Returns a copy of the shared pointer, so the caller's source stays alive even if another
    // thread replaces it.
    return *g_source;
}

DWORD CurrentSessionId() {
    auto session = CurrentSessionSource()->SessionOfProcess(::getpid());
    // If the lookup fails, this answers 0, the same as a process outside every user session.
    return session.ok() ? session.value : 0;
}

bool CallerIsPrivileged() {
    // Only an effective uid of 0 counts as privileged.
    return ::geteuid() == 0;
}

}  // namespace win32

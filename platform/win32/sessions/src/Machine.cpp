// The machine's sessions: the table where there is one, else logind, else none.
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <cerrno>

#include "Logind.h"
#include "zelsessions/Sessions.h"

namespace zelsessions {
namespace {

// logind counts as running only on a system booted with systemd whose sessions directory exists;
// otherwise the callers report no sessions.
bool LogindRuns() {
    struct stat st {};
    return sd_booted() > 0 && ::stat("/run/systemd/sessions", &st) == 0;
}

bool ProcessExists(pid_t pid) {
    // Signal 0 probes without sending anything. EPERM means the process exists but belongs to
    // someone else, so only ESRCH counts as missing; pid 0 and negative pids never count.
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

}  // namespace

int ListSessions(std::vector<Session>* sessions) {
    if (TableInUse()) {
        return ReadTable(TablePath(), sessions);
    }
    if (LogindRuns()) {
        return LogindSessions(sessions);
    }
    sessions->clear();
    return 0;
}

int SessionOfProcess(pid_t pid, uint32_t* session) {
    if (!ProcessExists(pid)) {
        return ESRCH;
    }
    *session = 0;
    // While a table is in use every process gets 0, since no process belongs to a table session.
    if (!TableInUse() && LogindRuns()) {
        *session = LogindSessionOfProcess(pid);
    }
    return 0;
}

uint32_t ActiveConsoleSession() {
    if (TableInUse()) {
        std::vector<Session> sessions;
        // An unreadable or damaged table gives kNoSession instead of an error. Otherwise the first
        // active console session in id order wins, since ReadTable sorts by id.
        if (ReadTable(TablePath(), &sessions) != 0) {
            return kNoSession;
        }
        for (const auto& session : sessions) {
            if (session.console && session.state == State::Active) {
                return session.id;
            }
        }
        return kNoSession;
    }
    return LogindRuns() ? LogindActiveConsoleSession() : kNoSession;
}

}  // namespace zelsessions

// Login sessions of the machine, from one place. Where the machine root holds a session table
// (machine/sessions.ini) it answers every question: tests, CI and the demo run the same way with
// or without systemd-logind. Otherwise logind answers; without logind there are no sessions.
// Errors are errno values (0 for success), so both the Windows layer and the bus library can
// map them their own way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelsessions {

inline constexpr uint32_t kNoSession = 0xFFFFFFFF;

enum class State { Active, Connected, Disconnected };

// "active", "connected", "disconnected": the table's words for the states.
const char* StateName(State state);
bool ParseState(const std::string& text, State* state);

// The lock state of a session: logind's LockedHint, or the table's "locked".
enum class Lock { Unknown = -1, Unlocked = 0, Locked = 1 };

struct Session {
    uint32_t id = 0;
    std::string user;  // the user's name; empty for a session without a user
    bool hasUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    State state = State::Active;
    bool console = false;
    std::string display;     // the X display ("":5"), empty without one
    std::string xauthority;  // the X authority file, empty without one
    Lock lock = Lock::Unknown;
};

// "<ZEL_MACHINE_ROOT>/machine/sessions.ini"; empty when the variable is unset or empty.
std::string TablePath();

// The table as it is on disk. ENOENT: there is none. EACCES: it is not a regular file owned by
// root, or group or others may write it (such a table is refused as a whole). EBADMSG: damaged
// (a section that is not "[Session N]" with N from 1 to 0x3FFFFFFF, a repeated id, an unknown
// key or value, a user the machine does not know).
int ReadTable(const std::string& path, std::vector<Session>* sessions);

// Replaces the table (a new file renamed over the old one, mode 0644).
int WriteTable(const std::string& path, const std::vector<Session>& sessions);

// True when a table is present, whatever its state: then it, not logind, decides.
bool TableInUse();

// The user sessions in id order: the table, else logind, else none.
int ListSessions(std::vector<Session>* sessions);

// The session a process belongs to; 0 outside every session. No process belongs to a session of
// the table. ESRCH when the process does not exist.
int SessionOfProcess(pid_t pid, uint32_t* session);

// The session on the console seat; kNoSession when none is.
uint32_t ActiveConsoleSession();

}  // namespace zelsessions

// Login sessions of the machine, from one place. Where the machine root holds a session table
// (machine/sessions.ini) it answers every question: tests, CI and the demo run the same way with
// or without systemd-logind. Otherwise logind answers; without logind there are no sessions.
// Errors are errno values (0 for success), so both the Windows layer and the bus library can
// map them their own way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Bounds of the table: a user name (LOGIN_NAME_MAX), a display name, an X authority file's path
// and the whole file.
inline constexpr size_t kMaxUserName = 256;
inline constexpr size_t kMaxDisplay = 256;
inline constexpr size_t kMaxXauthority = 4095;
inline constexpr size_t kMaxTableBytes = 1024 * 1024;

// The table as it is on disk. ENOENT: there is none. EACCES: it is not a regular file owned by
// root, or group or others may write it (such a table is refused as a whole). EBADMSG: damaged
// (a section that is not "[Session N]" with N from 1 to 0x3FFFFFFF, a repeated id, an unknown
// key or value, a user the machine does not know, more than kMaxTableBytes), with the first
// damaged entry named in `problem` ("session 5: unknown user nosuchuser").
int ReadTable(const std::string& path, std::vector<Session>* sessions,
              std::string* problem = nullptr);

// One section of the table as it stands in the file, for the session tool, which lists and
// mends a damaged table: a sound one has its session, a damaged one its problem.
struct TableEntry {
    uint32_t id = 0;                 // 0 when the section has no usable "[Session N]" header
    std::optional<Session> session;  // empty when the section is damaged
    std::string problem;             // what is wrong with a damaged section
    std::string text;                // the section's lines as they stand in the file
};

// Every section in file order, a damaged one beside the sound ones. The errors of ReadTable,
// but EFBIG for a file larger than kMaxTableBytes and never EBADMSG.
int ReadTableEntries(const std::string& path, std::vector<TableEntry>* entries);

// What keeps a session from being written into the table (a user the machine does not know, a
// text too long or holding a line break); empty when nothing does.
std::string SessionProblem(const Session& session);

// Replaces the table (a new file renamed over the old one, mode 0644): sound entries as their
// sessions say, damaged ones as they stood. EFBIG (nothing written) when the table would be
// larger than kMaxTableBytes.
int WriteTableEntries(const std::string& path, const std::vector<TableEntry>& entries);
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

// The session table: an INI file of "[Session N]" sections that root writes and everybody reads.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <tuple>

#include "zelsessions/Sessions.h"

namespace zelsessions {
namespace {

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse the same way; an
// all-blank line gives "".
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The ten-digit cap keeps the value well inside uint64_t before the range check allows 1 to
// 0x3FFFFFFF. Leading zeros are accepted ("007" is 7); signs and inner spaces are rejected.
bool ParseId(const std::string& text, uint32_t* id) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number == 0 || number > 0x3FFFFFFF) {
        return false;
    }
    *id = static_cast<uint32_t>(number);
    return true;
}

// Only an exact "0" or "1" is accepted; values reach here already trimmed, so "true" or "yes"
// fail.
bool ParseFlag(const std::string& text, bool* flag) {
    if (text == "0" || text == "1") {
        *flag = text == "1";
        return true;
    }
    return false;
}

// Why a user name cannot be resolved; empty when it can (or is empty: a session without user).
std::string ResolveUser(Session* session) {
    // An empty name means a session without a user, so hasUser is cleared and uid and gid are left
    // as they were.
    if (session->user.empty()) {
        session->hasUser = false;
        return {};
    }
    if (session->user.size() > kMaxUserName) {
        return "a user name of " + std::to_string(session->user.size()) + " characters (at most " +
               std::to_string(kMaxUserName) + ")";
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A lookup error, a missing entry, or an entry too large for the 4096-byte buffer are all
    // reported as an unknown user.
    char buffer[4096];
    if (::getpwnam_r(session->user.c_str(), &entry, buffer, sizeof(buffer), &found) != 0 ||
        found == nullptr) {
        return "unknown user " + session->user;
    }
    session->hasUser = true;
    session->uid = entry.pw_uid;
    session->gid = entry.pw_gid;
    return {};
}

// What is wrong with one key line of a section; empty when it applies.
std::string ApplyKey(Session* session, const std::string& key, const std::string& value) {
    bool flag = false;
    // The name is only stored here; Parse resolves it after the whole section is read, so the key
    // order does not matter.
    if (key == "user") {
        session->user = value;
        return {};
    }
    if (key == "state") {
        return ParseState(value, &session->state) ? "" : "unknown state " + value;
    }
    if (key == "console") {
        return ParseFlag(value, &session->console) ? "" : "console is 0 or 1, not " + value;
    }
    if (key == "display") {
        session->display = value;
        return {};
    }
    if (key == "xauthority") {
        session->xauthority = value;
        return {};
    }
    if (key == "locked") {
        if (!ParseFlag(value, &flag)) {
            return "locked is 0 or 1, not " + value;
        }
        session->lock = flag ? Lock::Locked : Lock::Unlocked;
        return {};
    }
    // Keys are compared exactly and are case-sensitive.
    return "unknown key " + key;
}

// The sections of a table's text, each parsed on its own: a damaged one does not hide the others.
std::vector<TableEntry> Parse(const std::string& text) {
    std::istringstream lines(text);
    std::string raw;
    std::vector<TableEntry> entries;
    std::set<uint32_t> ids;
    // A header line opens a new entry and key lines apply to the newest one. Every raw line,
    // comments and blanks included, is appended to that entry's text, so a damaged section can be
    // written back as it stood.
    while (std::getline(lines, raw)) {
        const std::string line = Trim(raw);
        if (!line.empty() && line.front() == '[') {
            TableEntry entry;
            // A section that has no "locked" key reads as Unlocked, not Unknown.
            entry.session.emplace();
            entry.session->lock = Lock::Unlocked;
            const std::string prefix = "[Session ";
            // For "[Session 5]" (11 characters), the prefix takes 9, so the id text is substr(9,
            // 1) = "5".
            if (line.back() != ']' || line.compare(0, prefix.size(), prefix) != 0 ||
                !ParseId(line.substr(prefix.size(), line.size() - prefix.size() - 1), &entry.id)) {
                entry.id = 0;
                entry.problem =
                    "a section that is not [Session N] with N from 1 to 1073741823: " + line;
            } else if (!ids.insert(entry.id).second) {
                entry.problem = "session " + std::to_string(entry.id) + " is listed twice";
            }
            entry.session->id = entry.id;
            entries.push_back(std::move(entry));
        } else if (!line.empty() && line[0] != ';' && line[0] != '#') {
            // Lines before any header form one entry without a session, so key lines there are
            // never applied and the entry is always damaged.
            if (entries.empty()) {
                TableEntry outside;
                outside.problem = "a line outside every section: " + line;
                entries.push_back(std::move(outside));
            }
            TableEntry& entry = entries.back();
            const auto equals = line.find('=');
            std::string problem =
                equals == std::string::npos
                    ? "a line that is not key=value: " + line
                    : (entry.session ? ApplyKey(&*entry.session, Trim(line.substr(0, equals)),
                                                Trim(line.substr(equals + 1)))
                                     : std::string());
            // Only the first problem of a section is kept.
            if (entry.problem.empty()) {
                entry.problem = std::move(problem);
            }
        }
        // Blank and comment lines before the first section have no entry to join, so they are
        // dropped.
        if (!entries.empty()) {
            entries.back().text += raw + "\n";
        }
    }
    // The user is resolved only for sections that are otherwise sound, once all their keys are in.
    // Any problem then discards the session, which marks the entry as damaged.
    for (auto& entry : entries) {
        if (entry.problem.empty() && entry.session) {
            entry.problem = ResolveUser(&*entry.session);
        }
        if (!entry.problem.empty()) {
            entry.session.reset();
        }
    }
    return entries;
}

// The text a table of these entries is written as: sound sessions from their fields, damaged
// sections as they stood.
std::string Render(const std::vector<TableEntry>& entries) {
    std::ostringstream text;
    for (const auto& entry : entries) {
        if (!entry.session) {
            // Damaged sections are written back exactly as read, plus a newline if needed, so the
            // next header starts its own line.
            text << entry.text;
            if (entry.text.empty() || entry.text.back() != '\n') {
                text << "\n";
            }
            continue;
        }
        const Session& session = *entry.session;
        // Sound sessions are written from their fields with every key present; Unknown and
        // Unlocked are both written as locked=0, and a blank line ends each section.
        text << "[Session " << session.id << "]\n"
             << "user=" << session.user << "\n"
             << "state=" << StateName(session.state) << "\n"
             << "console=" << (session.console ? 1 : 0) << "\n"
             << "display=" << session.display << "\n"
             << "xauthority=" << session.xauthority << "\n"
             << "locked=" << (session.lock == Lock::Locked ? 1 : 0) << "\n\n";
    }
    return text.str();
}

// Reads the whole table file, refusing one root does not own, others may write, or that is
// larger than a table can be.
int ReadText(const std::string& path, std::string* text) {
    if (path.empty()) {
        return ENOENT;
    }
    int fd = -1;
    do {
        // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps open from waiting on a FIFO, which
        // fstat then refuses.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Only ENOENT and ENOTDIR mean there is no table; any other failure, a symlink's ELOOP
        // included, reads as EACCES.
        return errno == ENOENT || errno == ENOTDIR ? ENOENT : EACCES;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return EACCES;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        if (got == 0) {
            break;
        }
        text->append(buffer, static_cast<size_t>(got));
        // Reading stops as soon as the text passes the limit, so at most one buffer beyond
        // kMaxTableBytes is read.
        if (text->size() > kMaxTableBytes) {
            ::close(fd);
            return EFBIG;
        }
    }
    ::close(fd);
    return 0;
}

}  // namespace

const char* StateName(State state) {
    switch (state) {
        case State::Active:
            return "active";
        case State::Connected:
            return "connected";
        case State::Disconnected:
            return "disconnected";
    }
    // Reached only by a value outside the enum's three names.
    return "disconnected";
}

bool ParseState(const std::string& text, State* state) {
    for (State candidate : {State::Active, State::Connected, State::Disconnected}) {
        if (text == StateName(candidate)) {
            *state = candidate;
            return true;
        }
    }
    return false;
}

std::string TablePath() {
    const char* root = std::getenv("ZEL_MACHINE_ROOT");
    if (root == nullptr || *root == '\0') {
        return "";
    }
    std::string path(root);
    // Trailing slashes are trimmed, so "/m/" gives "/m/machine/sessions.ini".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path + "/machine/sessions.ini";
}

int ReadTableEntries(const std::string& path, std::vector<TableEntry>* entries) {
    std::string text;
    if (const int error = ReadText(path, &text); error != 0) {
        return error;
    }
    *entries = Parse(text);
    return 0;
}

int ReadTable(const std::string& path, std::vector<Session>* sessions, std::string* problem) {
    std::vector<TableEntry> entries;
    const int error = ReadTableEntries(path, &entries);
    // ReadTableEntries' EFBIG becomes the damaged-table error here, with the limit given as the
    // problem.
    if (error == EFBIG) {
        if (problem != nullptr) {
            *problem = "the table is larger than " + std::to_string(kMaxTableBytes) + " bytes";
        }
        return EBADMSG;
    }
    if (error != 0) {
        return error;
    }
    std::vector<Session> parsed;
    for (auto& entry : entries) {
        // The first damaged entry in file order refuses the whole table, and `sessions` is left
        // unchanged.
        if (!entry.session) {
            if (problem != nullptr) {
                *problem = entry.id != 0
                               ? "session " + std::to_string(entry.id) + ": " + entry.problem
                               : entry.problem;
            }
            return EBADMSG;
        }
        parsed.push_back(std::move(*entry.session));
    }
    // File order need not match id order, so the sessions are sorted by id.
    std::sort(parsed.begin(), parsed.end(),
              [](const Session& a, const Session& b) { return a.id < b.id; });
    *sessions = std::move(parsed);
    return 0;
}

// Each text is checked for line breaks first and for length second. The user is resolved on a
// copy, so `session` stays unchanged, and an empty user passes.
std::string SessionProblem(const Session& session) {
    for (const auto& [name, text, limit] :
         {std::tuple{"user", &session.user, kMaxUserName},
          std::tuple{"display", &session.display, kMaxDisplay},
          std::tuple{"xauthority", &session.xauthority, kMaxXauthority}}) {
        if (text->find_first_of("\r\n") != std::string::npos) {
            return std::string(name) + " holds a line break";
        }
        if (text->size() > limit) {
            return std::string(name) + " has " + std::to_string(text->size()) +
                   " characters (at most " + std::to_string(limit) + ")";
        }
    }
    Session resolved = session;
    return ResolveUser(&resolved);
}

int WriteTableEntries(const std::string& path, const std::vector<TableEntry>& entries) {
    if (path.empty()) {
        return ENOENT;
    }
    const std::string body = Render(entries);
    if (body.size() > kMaxTableBytes) {
        return EFBIG;  // it could not be read back
    }
    const auto slash = path.rfind('/');
    // Requiring slash > 0 means a file directly under "/" needs no folder. Only the last folder
    // level is created, and an existing one is fine.
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    // Adding the pid to the temp name keeps two processes writing at the same time from sharing a
    // temp file.
    const std::string temp = path + ".new." + std::to_string(::getpid());
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return errno;
    }
    ::fchmod(fd, 0644);
    const ssize_t written = ::write(fd, body.data(), body.size());
    const int closed = ::close(fd);
    // A short write or a failed close removes the temp file and leaves the old table in place.
    if (written != static_cast<ssize_t>(body.size()) || closed != 0) {
        ::unlink(temp.c_str());
        return EIO;
    }
    // rename replaces the old table in one step, so readers see either the old file or the new
    // one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return error;
    }
    return 0;
}

int WriteTable(const std::string& path, const std::vector<Session>& sessions) {
    std::vector<TableEntry> entries;
    for (const auto& session : sessions) {
        TableEntry entry;
        entry.id = session.id;
        // Each given session becomes a sound entry with empty text, since Render writes sound
        // entries from their fields.
        entry.session = session;
        entries.push_back(std::move(entry));
    }
    return WriteTableEntries(path, entries);
}

bool TableInUse() {
    const std::string path = TablePath();
    struct stat st {};
    // lstat counts any entry at the path, a symlink or a file ReadText would refuse included, so
    // the table then decides and reading it fails.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zelsessions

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

#include "zelsessions/Sessions.h"

namespace zelsessions {
namespace {

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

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

bool ParseFlag(const std::string& text, bool* flag) {
    if (text == "0" || text == "1") {
        *flag = text == "1";
        return true;
    }
    return false;
}

bool ResolveUser(Session* session) {
    if (session->user.empty()) {
        session->hasUser = false;
        return true;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(session->user.c_str(), &entry, buffer, sizeof(buffer), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    session->hasUser = true;
    session->uid = entry.pw_uid;
    session->gid = entry.pw_gid;
    return true;
}

bool ApplyKey(Session* session, const std::string& key, const std::string& value) {
    bool flag = false;
    if (key == "user") {
        session->user = value;
        return true;
    }
    if (key == "state") {
        return ParseState(value, &session->state);
    }
    if (key == "console") {
        return ParseFlag(value, &session->console);
    }
    if (key == "display") {
        session->display = value;
        return true;
    }
    if (key == "xauthority") {
        session->xauthority = value;
        return true;
    }
    if (key == "locked") {
        if (!ParseFlag(value, &flag)) {
            return false;
        }
        session->lock = flag ? Lock::Locked : Lock::Unlocked;
        return true;
    }
    return false;
}

int Parse(const std::string& text, std::vector<Session>* sessions) {
    std::istringstream lines(text);
    std::string line;
    std::set<uint32_t> ids;
    std::vector<Session> parsed;
    while (std::getline(lines, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line.front() == '[') {
            const std::string prefix = "[Session ";
            uint32_t id = 0;
            if (line.back() != ']' || line.compare(0, prefix.size(), prefix) != 0 ||
                !ParseId(line.substr(prefix.size(), line.size() - prefix.size() - 1), &id) ||
                !ids.insert(id).second) {
                return EBADMSG;
            }
            Session session;
            session.id = id;
            session.lock = Lock::Unlocked;
            parsed.push_back(session);
            continue;
        }
        const auto equals = line.find('=');
        if (parsed.empty() || equals == std::string::npos ||
            !ApplyKey(&parsed.back(), Trim(line.substr(0, equals)),
                      Trim(line.substr(equals + 1)))) {
            return EBADMSG;
        }
    }
    for (auto& session : parsed) {
        if (!ResolveUser(&session)) {
            return EBADMSG;
        }
    }
    std::sort(parsed.begin(), parsed.end(),
              [](const Session& a, const Session& b) { return a.id < b.id; });
    *sessions = std::move(parsed);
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
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path + "/machine/sessions.ini";
}

int ReadTable(const std::string& path, std::vector<Session>* sessions) {
    if (path.empty()) {
        return ENOENT;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ENOENT : EACCES;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return EACCES;
    }
    std::string text;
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
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > 1024 * 1024) {
            ::close(fd);
            return EBADMSG;
        }
    }
    ::close(fd);
    return Parse(text, sessions);
}

int WriteTable(const std::string& path, const std::vector<Session>& sessions) {
    if (path.empty()) {
        return ENOENT;
    }
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    std::ostringstream text;
    for (const auto& session : sessions) {
        text << "[Session " << session.id << "]\n"
             << "user=" << session.user << "\n"
             << "state=" << StateName(session.state) << "\n"
             << "console=" << (session.console ? 1 : 0) << "\n"
             << "display=" << session.display << "\n"
             << "xauthority=" << session.xauthority << "\n"
             << "locked=" << (session.lock == Lock::Locked ? 1 : 0) << "\n\n";
    }
    const std::string body = text.str();
    const std::string temp = path + ".new." + std::to_string(::getpid());
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return errno;
    }
    ::fchmod(fd, 0644);
    const ssize_t written = ::write(fd, body.data(), body.size());
    const int closed = ::close(fd);
    if (written != static_cast<ssize_t>(body.size()) || closed != 0) {
        ::unlink(temp.c_str());
        return EIO;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return error;
    }
    return 0;
}

bool TableInUse() {
    const std::string path = TablePath();
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zelsessions

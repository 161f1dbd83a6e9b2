// session: keeps the machine's session table, which the Windows layer and the bus library read
// in place of systemd-logind. Root only: the table decides who is logged on.
//   session add <id> <user> [--state active|connected|disconnected] [--console]
//                           [--display <display>] [--xauthority <file>] [--locked]
//   session remove <id>
//   session lock <id> | session unlock <id>
//   session list
// Exit code: 0 done, 1 failure, 2 usage.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <zelsessions/Sessions.h>

namespace {

constexpr const char* kUsage =
    "usage: session add <id> <user> [--state active|connected|disconnected] [--console]\n"
    "                  [--display <display>] [--xauthority <file>] [--locked]\n"
    "       session remove <id>\n"
    "       session lock <id>\n"
    "       session unlock <id>\n"
    "       session list\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "session: %s\n", message.c_str());
    return 1;
}

bool ParseId(const char* text, uint32_t* id) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0 ||
        value > 0x3FFFFFFF) {
        return false;
    }
    *id = static_cast<uint32_t>(value);
    return true;
}

int Load(std::vector<zelsessions::Session>* sessions) {
    const int error = zelsessions::ReadTable(zelsessions::TablePath(), sessions);
    if (error == ENOENT) {
        sessions->clear();
        return 0;
    }
    return error;
}

std::string Describe(int error) {
    if (error == EACCES) {
        return "the session table is not owned by root or may be written by others";
    }
    if (error == EBADMSG) {
        return "the session table is damaged";
    }
    return std::strerror(error);
}

int Add(int argc, char** argv, std::vector<zelsessions::Session>* sessions) {
    if (argc < 4) {
        return Usage();
    }
    zelsessions::Session session;
    if (!ParseId(argv[2], &session.id)) {
        return Fail(std::string("not a session id: ") + argv[2]);
    }
    session.user = argv[3];
    session.lock = zelsessions::Lock::Unlocked;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--console") {
            session.console = true;
        } else if (option == "--locked") {
            session.lock = zelsessions::Lock::Locked;
        } else if (option == "--state" && hasValue) {
            const std::string state = argv[++i];
            if (!zelsessions::ParseState(state, &session.state)) {
                return Fail("unknown state: " + state);
            }
        } else if (option == "--display" && hasValue) {
            session.display = argv[++i];
        } else if (option == "--xauthority" && hasValue) {
            session.xauthority = argv[++i];
        } else {
            return Usage();
        }
    }
    for (const auto& text : {session.user, session.display, session.xauthority}) {
        if (text.find_first_of("\r\n") != std::string::npos) {
            return Fail("values may not hold line breaks");
        }
    }
    for (const auto& existing : *sessions) {
        if (existing.id == session.id) {
            return Fail("session " + std::to_string(session.id) + " exists");
        }
    }
    sessions->push_back(session);
    return 0;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string verb = argv[1];
    if (::geteuid() != 0) {
        return Fail("only root may change or list the machine's sessions");
    }
    if (zelsessions::TablePath().empty()) {
        return Fail("ZEL_MACHINE_ROOT is not set");
    }
    std::vector<zelsessions::Session> sessions;
    if (int error = Load(&sessions); error != 0) {
        return Fail(Describe(error));
    }
    if (verb == "list" && argc == 2) {
        for (const auto& s : sessions) {
            std::printf("%u user=%s state=%s console=%d display=%s xauthority=%s locked=%d\n", s.id,
                        s.user.c_str(), zelsessions::StateName(s.state), s.console ? 1 : 0,
                        s.display.c_str(), s.xauthority.c_str(),
                        s.lock == zelsessions::Lock::Locked ? 1 : 0);
        }
        return 0;
    }
    if (verb == "add") {
        if (int code = Add(argc, argv, &sessions); code != 0) {
            return code;
        }
    } else if ((verb == "remove" || verb == "lock" || verb == "unlock") && argc == 3) {
        uint32_t id = 0;
        if (!ParseId(argv[2], &id)) {
            return Fail(std::string("not a session id: ") + argv[2]);
        }
        auto it = sessions.begin();
        while (it != sessions.end() && it->id != id) {
            ++it;
        }
        if (it == sessions.end()) {
            return Fail("no session " + std::to_string(id));
        }
        if (verb == "remove") {
            sessions.erase(it);
        } else {
            it->lock = verb == "lock" ? zelsessions::Lock::Locked : zelsessions::Lock::Unlocked;
        }
    } else {
        return Usage();
    }
    if (int error = zelsessions::WriteTable(zelsessions::TablePath(), sessions); error != 0) {
        return Fail("cannot write the session table: " + Describe(error));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        return Fail(e.what());
    } catch (...) {
        return Fail("unexpected failure");
    }
}

// session: keeps the machine's session table, which the Windows layer and the bus library read
// in place of systemd-logind. Root only: the table decides who is logged on. See kUsage.
// Exit code: 0 done, 1 failure, 2 usage.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <zelsessions/Sessions.h>

#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"

namespace {

constexpr char kUsage[] =
    "usage: session add <id> <user> [--state active|connected|disconnected] [--console]\n"
    "                  [--display <display>] [--xauthority <file>] [--locked]\n"
    "       session remove <id>\n"
    "       session lock <id>\n"
    "       session unlock <id>\n"
    "       session list\n"
    "  Keeps $ZEL_MACHINE_ROOT/machine/sessions.ini, the machine's logged-on users in place of\n"
    "  systemd-logind. <id> is 1 to 1073741823; <user> a user of this machine. Root only.\n"
    "  list prints one line per session; a damaged entry is named on standard error (exit 1),\n"
    "  and remove takes it out.\n"
    "  --help this text; --version the tool's version record\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptions[] = {
    {.name = "--state", .takesValue = true},
    {.name = "--console"},
    {.name = "--display", .takesValue = true},
    {.name = "--xauthority", .takesValue = true},
    {.name = "--locked"},
};

constexpr zeltool::ToolSpec kTool{.name = "session", .usage = kUsage, .options = kOptions};

int Fail(const std::string& message) {
    return zeltool::Fail(kTool.name, message);
}

// A session id of the table (1 to 1073741823), or the usage error's exit code (printed).
std::optional<int> ParseId(const char* text, uint32_t* id) {
    // 0x3FFFFFFF is 1073741823, the top of the range the usage gives; the minimum of 1 refuses 0.
    const auto value = zeltool::WholeNumber(text, 1, 0x3FFFFFFF);
    if (!value) {
        return zeltool::UsageError(kTool, "not a session id: " + zeltool::Shortened(text) +
                                              " (1 to 1073741823; 0 is the services' session)");
    }
    *id = static_cast<uint32_t>(*value);
    // An empty optional means the id was stored; a value is the exit code to return, which is why
    // callers test `if (auto usage = ...)`.
    return std::nullopt;
}

std::string Describe(int error) {
    // EACCES and EFBIG from the table reader get reasons about the table itself; any other errno
    // is shown by strerror.
    if (error == EACCES) {
        return "the session table is not owned by root or may be written by others";
    }
    if (error == EFBIG) {
        return "the session table is larger than " + std::to_string(zelsessions::kMaxTableBytes) +
               " bytes";
    }
    return std::strerror(error);
}

// A damaged entry as the error names it.
std::string Named(const zelsessions::TableEntry& entry) {
    // An entry damaged before its id was read has id 0 and is named by its problem alone.
    return entry.id != 0 ? "session " + std::to_string(entry.id) + ": " + entry.problem
                         : entry.problem;
}

// The first damaged entry, or nullptr.
const zelsessions::TableEntry* FirstDamaged(const std::vector<zelsessions::TableEntry>& table) {
    for (const auto& entry : table) {
        if (!entry.session) {
            return &entry;
        }
    }
    return nullptr;
}

std::vector<zelsessions::TableEntry>::iterator Find(std::vector<zelsessions::TableEntry>& table,
                                                    uint32_t id) {
    auto it = table.begin();
    // An id of 0 never matches, so entries without a readable id are never found by remove, lock
    // or unlock, and asking for id 0 returns end.
    while (it != table.end() && (it->id != id || id == 0)) {
        ++it;
    }
    return it;
}

// The session `add` describes, or the usage error's exit code (printed).
std::optional<int> ParseAdd(int argc, char** argv, zelsessions::Session* out) {
    // argv is the whole command line: argv[1] is "add", argv[2] the id, argv[3] the user, so fewer
    // than four arguments lack the id or the user.
    if (argc < 4) {
        return zeltool::UsageError(kTool, "add takes a session id and a user");
    }
    zelsessions::Session session;
    if (auto usage = ParseId(argv[2], &session.id)) {
        return usage;
    }
    session.user = argv[3];
    // A new session is unlocked unless --locked follows; a repeated --state, --display or
    // --xauthority keeps its last value.
    session.lock = zelsessions::Lock::Unlocked;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--console") {
            session.console = true;
        } else if (option == "--locked") {
            session.lock = zelsessions::Lock::Locked;
        } else if (option == "--state" && i + 1 < argc) {
            const std::string state = argv[++i];
            if (!zelsessions::ParseState(state, &session.state)) {
                return zeltool::UsageError(kTool, "unknown state: " + zeltool::Shortened(state) +
                                                      " (active, connected or disconnected)");
            }
        } else if (option == "--display" && i + 1 < argc) {
            session.display = argv[++i];
        } else if (option == "--xauthority" && i + 1 < argc) {
            session.xauthority = argv[++i];
        } else {
            return zeltool::UsageError(kTool, "add does not take " + zeltool::Shortened(option));
        }
    }
    *out = std::move(session);
    return std::nullopt;
}

int Add(const zelsessions::Session& session, std::vector<zelsessions::TableEntry>* table) {
    // A non-empty problem text means the session is refused; the text is cut to 200 characters for
    // the message.
    if (const std::string problem = zelsessions::SessionProblem(session); !problem.empty()) {
        return Fail("session " + std::to_string(session.id) +
                    " cannot be added: " + zeltool::Shortened(problem, 200));
    }
    if (Find(*table, session.id) != table->end()) {
        return Fail("session " + std::to_string(session.id) + " exists");
    }
    // The entry carries its id beside the session, as entries read from the file do, so Find and
    // Named work on it.
    zelsessions::TableEntry entry;
    entry.id = session.id;
    entry.session = session;
    table->push_back(std::move(entry));
    return 0;
}

int List(const std::vector<zelsessions::TableEntry>& table) {
    // Only entries with a session are printed, sorted by id, so the output order does not depend
    // on the file's order.
    std::vector<const zelsessions::Session*> sessions;
    for (const auto& entry : table) {
        if (entry.session) {
            sessions.push_back(&*entry.session);
        }
    }
    std::sort(sessions.begin(), sessions.end(),
              [](const auto* a, const auto* b) { return a->id < b->id; });
    for (const auto* s : sessions) {
        std::printf("%u user=%s state=%s console=%d display=%s xauthority=%s locked=%d\n", s->id,
                    s->user.c_str(), zelsessions::StateName(s->state), s->console ? 1 : 0,
                    s->display.c_str(), s->xauthority.c_str(),
                    s->lock == zelsessions::Lock::Locked ? 1 : 0);
    }
    int result = 0;
    // Damaged entries are reported after all good lines have been printed, one message each on
    // standard error; any of them sets result to the failure code, so list exits 1 while the good
    // lines stay on standard output.
    for (const auto& entry : table) {
        if (!entry.session) {
            result = Fail("the session table is damaged: " + zeltool::Shortened(Named(entry), 200) +
                          (entry.id != 0
                               ? " (session remove " + std::to_string(entry.id) + " takes it out)"
                               : " (mend the file by hand)"));
        }
    }
    return result;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        return zeltool::UsageError(kTool, "no verb given");
    }
    const std::string verb = argv[1];
    const bool known =
        verb == "add" || verb == "list" || verb == "remove" || verb == "lock" || verb == "unlock";
    if (!known) {
        return zeltool::UsageError(kTool, "unknown verb " + zeltool::Shortened(verb));
    }
    // add is left out here because ParseAdd checks its own argument count, which varies with its
    // options.
    if ((verb == "list" && argc != 2) || (verb != "list" && verb != "add" && argc != 3)) {
        return zeltool::UsageError(
            kTool, verb == "list" ? "list takes no arguments" : verb + " takes one session id");
    }
    // Every argument is checked before the caller and the machine: a typo is a usage error
    // wherever it is run.
    zelsessions::Session added;
    uint32_t id = 0;
    // list has no argument to check, so it yields an empty optional and goes on.
    if (auto usage = verb == "add"    ? ParseAdd(argc, argv, &added)
                     : verb == "list" ? std::nullopt
                                      : ParseId(argv[2], &id)) {
        return *usage;
    }
    // The root check comes after parsing, so a malformed command exits 2 even for a user who is
    // not root.
    if (::geteuid() != 0) {
        return Fail("only root may change or list the machine's sessions");
    }
    // Listing makes nothing: a folder that holds no machine is named as such.
    if (!(verb == "list" ? zeltool::CheckMachine(kTool.name)
                         : zeltool::CheckMachineRoot(kTool.name))) {
        return zeltool::kExitFailure;
    }
    const std::string path = zelsessions::TablePath();
    std::vector<zelsessions::TableEntry> table;
    // ENOENT means there is no table file yet: the table stays empty, add creates the file, and
    // remove, lock or unlock report that no such session exists.
    if (int error = zelsessions::ReadTableEntries(path, &table); error != 0 && error != ENOENT) {
        return Fail(Describe(error));
    }
    if (verb == "list") {
        return List(table);
    }
    if (verb == "add") {
        // A damaged table is mended by removing its bad entries first, not written around.
        if (const auto* damaged = FirstDamaged(table)) {
            return Fail("the session table is damaged: " +
                        zeltool::Shortened(Named(*damaged), 200) + "; remove it first");
        }
        // Add leaves the table unchanged when it fails, and returning here skips the write.
        if (int code = Add(added, &table); code != 0) {
            return code;
        }
    } else {
        auto it = Find(table, id);
        if (it == table.end()) {
            return Fail("no session " + std::to_string(id));
        }
        // remove erases whatever entry the id finds, damaged or not; this is how list's advice
        // "session remove <id>" takes a damaged entry out.
        if (verb == "remove") {
            table.erase(it);
        } else if (!it->session) {
            return Fail("the session table is damaged: " + zeltool::Shortened(Named(*it), 200) +
                        "; remove it first");
        } else {
            // Only the lock changes; locking a session that is already locked still rewrites the
            // table.
            it->session->lock =
                verb == "lock" ? zelsessions::Lock::Locked : zelsessions::Lock::Unlocked;
        }
    }
    // Every verb that changes the table ends here: the whole table, untouched entries included, is
    // written back to the same path.
    if (int error = zelsessions::WriteTableEntries(path, table); error != 0) {
        return Fail("cannot write the session table: " + Describe(error));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}

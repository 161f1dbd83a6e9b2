// zel-peers-sim: the platform's outside components (session monitor, system monitor, settings
// manager, alert manager), the message router when the scenario names one, as one peer on the
// machine's message bus, and a scriptable bus peer for anything else a test needs answered.
//
//   zel-peers-sim --scenario FILE [--record FILE] [--user NAME]
//       Joins the bus of $ZEL_MACHINE_ROOT and prints "ready <unique bus name> <pid>" once it
//       answers (or "error <text>" and exits 1). Then takes one command per line on standard
//       input and prints one reply line each; the end of the input ends it. Every message it
//       receives is appended to the --record file as a JSON line. --user drops to that user
//       before joining the bus (the record file is opened first).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "peers/core/BusPeer.h"
#include "peers/core/LineControl.h"
#include "peers/core/Scenario.h"
#include "peers/roles/PlatformPeers.h"
#include "peers/roles/RouterPeer.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltool/ProgramFiles.h"

namespace {

constexpr char kUsage[] =
    "usage: zel-peers-sim --scenario FILE [--record FILE] [--user NAME]\n"
    "  Joins the bus of $ZEL_MACHINE_ROOT as the platform's outside components (and the\n"
    "  message router when the scenario names one), prints \"ready <bus name> <pid>\" once it\n"
    "  answers (or \"error <text>\" and exits 1), then takes one command per line on standard\n"
    "  input and prints one reply line each, until the input ends. --record appends every\n"
    "  message received to FILE as a JSON line; --user drops to that user before joining.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptions[] = {
    {.name = "--scenario", .takesValue = true},
    {.name = "--record", .takesValue = true},
    {.name = "--user", .takesValue = true},
};

constexpr zeltool::ToolSpec kTool{.name = "zel-peers-sim", .usage = kUsage, .options = kOptions};

int Fail(const std::string& error) {
    std::cout << "error " << error << std::endl;
    std::cerr << "zel-peers-sim: " << error << "\n";
    return 1;
}

bool DropTo(const std::string& user) {
    passwd* entry = ::getpwnam(user.c_str());
    return entry != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(entry->pw_gid) == 0 &&
           ::setuid(entry->pw_uid) == 0;
}

int Run(int argc, char** argv) {
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (!option.starts_with("--")) {
            return zeltool::UsageError(kTool, "options only, not " + zeltool::Shortened(option));
        }
        options[option] = argv[i + 1];  // the conventions saw each option's value
    }
    if (options.count("--scenario") == 0) {
        return zeltool::UsageError(kTool, "--scenario is required");
    }
    const std::string machine = zeltool::MachineRootProblem();
    if (!machine.empty()) {
        return Fail(machine);
    }
    // A test that stops reading must not end the peer in the middle of a reply.
    ::signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto scenario = sim::peers::ReadScenarioFile(options["--scenario"], error);
    if (!scenario) {
        return Fail(error);
    }
    sim::peers::BusPeer peer;
    sim::peers::PlatformPeers platform(peer);
    sim::peers::RouterPeer router(peer);
    // The peer leaves the bus before the components it calls go, on every way out.
    struct LeaveBus {
        sim::peers::BusPeer& peer;
        ~LeaveBus() { peer.Close(); }
    } leave{peer};
    if ((options.count("--record") != 0 && !peer.SetRecordFile(options["--record"], error)) ||
        !sim::peers::ApplyPeerScenario(*scenario, peer, error) ||
        !platform.Configure(*scenario, error) || !router.Configure(*scenario, error)) {
        return Fail(error);
    }
    if (options.count("--user") != 0 && !DropTo(options["--user"])) {
        return Fail("cannot become the user " + options["--user"]);
    }
    if (!peer.Open(error)) {
        return Fail(error);
    }
    sim::peers::LineControl control;
    sim::peers::AddPeerCommands(control, peer);
    platform.AddCommands(control);
    router.AddCommands(control);
    std::cout << "ready " << peer.UniqueName() << " " << ::getpid() << std::endl;
    control.Serve(std::cin, std::cout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

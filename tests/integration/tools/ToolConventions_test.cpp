// The one convention of every tool and program the build ships, as an operator meets it: --help
// prints the usage on standard output and exits 0 before anything else is checked (the machine
// root here does not exist), --version prints the version record, and an unknown option fails
// with its name on standard error. And every shipped binary carries a version record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"
#include "support/SignedCopy.h"

namespace {

struct Program {
    const char* name;
    std::string path;
    std::vector<std::string> unknown;  // a command line with an option the program lacks
    int unknownExit;                   // its exit code there
    bool script = false;
};

// Every program and script the build ships; the test below checks the build ships no other.
std::vector<Program> Programs() {
    return {
        {"analytics", ZEL_PATH_analytics, {"outbox", "--bogus"}, 2},
        {"bus", ZEL_PATH_bus, {"watch", "x", "--bogus"}, 2},
        {"fetch", ZEL_PATH_fetch, {"live", "app", "--bogus", "1"}, 2},
        {"fileversion", ZEL_PATH_fileversion, {"--bogus", "file"}, 2},
        {"marl", ZEL_PATH_marl, {"policy", "list", "--bogus"}, 2},
        {"reg", ZEL_PATH_reg, {"query", "HKLM\\Software", "/bogus"}, 1},
        // A switch of Windows' syntax starts with '/' or '-'; "/bogus" may be a path.
        {"regsvr", ZEL_PATH_regsvr, {"-bogus", "x.so"}, 2},
        {"session", ZEL_PATH_session, {"list", "--bogus"}, 2},
        {"tracelog", ZEL_PATH_tracelog, {"list", "--bogus"}, 2},
        {"vaultfile", ZEL_PATH_vaultfile, {"dump", "f", "--bogus"}, 2},
        {"zel-desktop-sim", ZEL_PATH_zel_desktop_sim, {"wm", "--bogus"}, 2},
        {"zel-netmanager-sim", ZEL_PATH_zel_netmanager_sim, {"--bus", "a", "--bogus", "1"}, 2},
        {"zel-webservice-sim", ZEL_PATH_zel_webservice_sim, {"serve", "--recrod", "f"}, 2},
        {"zel-peers-sim", ZEL_PATH_zel_peers_sim, {"--scenario", "s", "--bogus", "1"}, 2},
        {"keelbase-host", ZEL_PATH_keelbase_host, {"--config", "c", "--bogus", "1"}, 2},
        {"tidewire-registry", ZEL_PATH_tidewire_registry, {"--address", "a", "--bogus", "1"}, 2},
        {"tidewire-bench", ZEL_PATH_tidewire_bench, {"--bogus"}, 2},
        {"registry-bench", ZEL_PATH_registry_bench, {"--bogus"}, 2},
        {"registry-service", ZEL_PATH_registry_service, {"--bogus"}, 2},
        {"caplog", ZEL_PATH_caplog, {"run", "--bogus", "--", "/bin/true"}, 2},
        {"sign", ZEL_PATH_sign, {"--bogus", "f"}, 2},
        {"zel-envcheck", ZEL_PATH_zel_envcheck, {"--bogus"}, 2},
        // The system's programs keep their exit codes: hobrin -1 for a command line without an
        // application, TolvaneReg 1 for an unknown option; Moodwell takes no argument at all.
        {"hobrin", ZEL_PATH_hobrin, {"--bogus"}, 255},
        {"Moodwell", ZEL_PATH_Moodwell, {"--bogus"}, 2},
        {"TolvaneReg", ZEL_PATH_TolvaneReg, {"--bogus=A"}, 1},
        // The installer simulator records whatever it is given, as the installer it stands in
        // for takes its own command line: it has no unknown option.
        {"QnInst", ZEL_PATH_QnInst, {}, 0},
        {"start-bus", ZEL_SCRIPT_start_bus, {"status", "--bogus"}, 2, true},
        {"start-host", ZEL_SCRIPT_start_host, {"status", "--bogus"}, 2, true},
        {"start-registry", ZEL_SCRIPT_start_registry, {"status", "--bogus"}, 2, true},
        // The benchmarks the scripts run follow the convention too.
        {"vault-query-bench", ZEL_PATH_vault_query_bench, {"--bogus"}, 2},
        {"vault-update-bench", ZEL_PATH_vault_update_bench, {"--bogus"}, 2},
    };
}

// The machine root these runs see: a folder that does not exist, so a program that checked it
// before answering would fail.
const std::vector<std::string> kNoMachine = {"ZEL_MACHINE_ROOT=/nonexistent/zel-machine"};

TEST(ToolConventionsTest, HelpPrintsTheUsageOnStandardOutputBeforeAnythingIsChecked) {
    for (const Program& p : Programs()) {
        SCOPED_TRACE(p.name);
        std::vector<std::vector<std::string>> asks = {{"--help"}};
        // The tools of Windows' syntax and the programs with a Windows command line take "/?".
        for (const char* windows : {"reg", "regsvr", "hobrin", "TolvaneReg", "Moodwell"}) {
            if (std::string(p.name) == windows) {
                asks.push_back({"/?"});
            }
        }
        for (const auto& ask : asks) {
            const auto run = zeltest::RunProgramCaptured(p.path, ask, kNoMachine);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.out.rfind("usage:", 0), 0u) << run.out;
            EXPECT_EQ(run.err, "");
        }
    }
}

TEST(ToolConventionsTest, VersionPrintsTheVersionRecord) {
    for (const Program& p : Programs()) {
        SCOPED_TRACE(p.name);
        const auto run = zeltest::RunProgramCaptured(p.path, {"--version"}, kNoMachine);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find("Fixed file version: " ZEL_FILE_VERSION "\n"), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(p.script ? "File type: script\n" : "File type: application\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("FileDescription: "), std::string::npos) << run.out;
    }
}

TEST(ToolConventionsTest, AnUnknownOptionFailsAndIsNamed) {
    for (const Program& p : Programs()) {
        if (p.unknown.empty()) {
            continue;
        }
        SCOPED_TRACE(p.name);
        const auto run = zeltest::RunProgramCaptured(p.path, p.unknown, kNoMachine);
        EXPECT_EQ(run.exitCode, p.unknownExit) << run.err;
        EXPECT_EQ(run.out, "");
        const std::string named = std::string(p.name) == "zel-webservice-sim" ? "--recrod"
                                  : std::string(p.name) == "TolvaneReg"       ? "--bogus"
                                  : std::string(p.name) == "reg"              ? "/bogus"
                                  : std::string(p.name) == "regsvr"           ? "-bogus"
                                                                              : "--bogus";
        EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
        // One line names the program, as every message does.
        EXPECT_TRUE(run.err.rfind(std::string(p.name) + ": ", 0) == 0 ||
                    run.err.rfind("ERROR: ", 0) == 0)
            << run.err;
    }
}

TEST(ToolConventionsTest, AMissingMachineRootGetsOneMessage) {
    const std::string message =
        "ZEL_MACHINE_ROOT (/nonexistent/zel-machine) is not an existing folder; it must name the "
        "folder of an emulated machine (an existing absolute folder)";
    const struct {
        const char* name;
        std::string path;
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {"reg", ZEL_PATH_reg, {"query", "HKLM\\Software"}, 1},
        {"marl", ZEL_PATH_marl, {"policy", "list"}, 1},
        {"tracelog", ZEL_PATH_tracelog, {"list"}, 1},
        {"vaultfile", ZEL_PATH_vaultfile, {"dump", "/dev/null"}, 1},
        {"analytics", ZEL_PATH_analytics, {"outbox"}, 1},
        {"bus", ZEL_PATH_bus, {"publish", "x"}, 1},
        {"QnInst", ZEL_PATH_QnInst, {"/uninstall"}, 70},
        {"hobrin", ZEL_PATH_hobrin, {"/application_id:app"}, 255},
        // A failed run of the state host exits 1 (2 is its usage code).
        {"Moodwell", ZEL_PATH_Moodwell, {}, 1},
        {"start-bus", ZEL_SCRIPT_start_bus, {"status"}, 1},
        {"regsvr", ZEL_PATH_regsvr, {"/s", "x.so"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = zeltest::RunProgramCaptured(c.path, c.args, kNoMachine);
        EXPECT_EQ(run.exitCode, c.exit);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
}

// An option given where the command belongs is called an option, not a command.
TEST(ToolConventionsTest, StartScriptsNameAnOptionGivenFirstAsAnOption) {
    for (const char* script :
         {ZEL_SCRIPT_start_bus, ZEL_SCRIPT_start_host, ZEL_SCRIPT_start_registry}) {
        SCOPED_TRACE(script);
        const auto run = zeltest::RunProgramCaptured(script, {"--bogus"}, kNoMachine);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("unknown option --bogus"), std::string::npos) << run.err;
    }
}

// vaultfile dump takes its file and an optional key or --plain in any order.
TEST(ToolConventionsTest, VaultfileDumpTakesItsOptionsInAnyOrder) {
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* says;
    } cases[] = {
        {{"dump", "--plain", "/nonexistent/v.db"}, 1, "vaultfile: cannot open /nonexistent/v.db"},
        {{"dump", "/nonexistent/v.db", "--key", "k"},
         1,
         "vaultfile: cannot open /nonexistent/v.db"},
        {{"dump", "--key", "k", "/nonexistent/v.db"},
         1,
         "vaultfile: cannot open /nonexistent/v.db"},
        {{"dump", "--plain", "--key", "k", "/nonexistent/v.db"}, 2, "not both"},
        {{"dump", "--plain"}, 2, "dump takes a file"},
        {{"dump", "a", "b"}, 2, "not b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_vaultfile, c.args, kNoMachine);
        EXPECT_EQ(run.exitCode, c.exit) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// A command line that misses or overshoots what a verb takes is refused before anything is done
// (the machine root here does not exist, and the refusal comes first), and the message names
// what is wrong: the missing arguments, the levels there are, a number with a typo.
TEST(ToolConventionsTest, AnIncompleteOrOutOfRangeCommandSaysWhatIsWrong) {
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {ZEL_PATH_marl, {"policy", "set"}, "marl: policy set is missing <app-id> <file>"},
        {ZEL_PATH_marl, {"policy", "set", "app1"}, "marl: policy set is missing <file>"},
        {ZEL_PATH_marl, {"policy", "show", "a", "b"}, "marl: policy show takes <app-id>, not more"},
        {ZEL_PATH_marl, {"policy", "list", "a"}, "marl: policy list takes no arguments, not more"},
        {ZEL_PATH_marl, {"policy"}, "marl: policy needs a verb (set, show, get or list)"},
        {ZEL_PATH_marl, {"context", "set", "app1"}, "marl: context set is missing <json>"},
        {ZEL_PATH_marl, {"context", "get", "a", "b"}, "marl: context has no verb get"},
        {ZEL_PATH_tracelog, {"start", "zel", "0"}, "tracelog: not a level from 1 to 5: 0"},
        {ZEL_PATH_tracelog, {"start", "zel", "9"}, "tracelog: not a level from 1 to 5: 9"},
        {ZEL_PATH_tracelog, {"start", "zel", "6", "--ring", "4"}, "not a level from 1 to 5: 6"},
        {ZEL_PATH_marl, {"cache", "get", "app1"}, "marl: cache takes get, set or list"},
        {ZEL_PATH_marl, {"tokens", "set"}, "marl: tokens takes set and a file"},
        {ZEL_PATH_marl, {"outbox", "everything"}, "marl: outbox takes nothing, --codes"},
        {ZEL_PATH_marl,
         {"appinfo", "set", "device", "no-equals"},
         "marl: not <service-name>=<primary-url>: no-equals"},
        {ZEL_PATH_tracelog, {"start", "zel", "+3"}, "tracelog: not a level from 1 to 5: +3"},
        {ZEL_PATH_tracelog, {"print", "1", "--level", "3x"}, "tracelog: not a level from 0 to"},
        {ZEL_PATH_fetch,
         {"message", "app", "--retry", "1O"},
         "fetch: not a number of retries from 0 to 2147483647: 1O"},
        {ZEL_PATH_fetch, {"message", "app", "--retry", " 1"}, "not a number of retries"},
        {ZEL_PATH_fetch, {"message", "app", "--retry", "-1"}, "not a number of retries"},
        {ZEL_PATH_session, {"lock", "4x"}, "session: not a session id: 4x"},
        {ZEL_PATH_session, {"unlock", "+4"}, "session: not a session id: +4"},
        {ZEL_PATH_session, {"remove", "0"}, "session: not a session id: 0"},
        {ZEL_PATH_session, {"add", "4x", "root"}, "session: not a session id: 4x"},
        {ZEL_PATH_session,
         {"add", "4", "root", "--state", "idle"},
         "session: unknown state: idle (active, connected or disconnected)"},
        {ZEL_PATH_zel_envcheck, {"3x"}, "zel-envcheck: ROUNDS is a number from 1 to 10000, not 3x"},
        {ZEL_PATH_tidewire_registry,
         {"--address", "a", "--pid-file", "p", "--keep-seconds", " 60"},
         "not a number of seconds:  60"},
        {ZEL_PATH_tidewire_registry,
         {"--address", "a", "--pid-file", "p", "--keep-seconds", "99999999999"},
         "not a number of seconds: 99999999999"},
        {ZEL_PATH_tidewire_registry,
         {"--address", "a", "--pid-file", "p", "--user-uids", "1000,x1"},
         "tidewire-registry: not a uid: x1"},
        {ZEL_PATH_tidewire_registry,
         {"--address", "a", "--pid-file", "p", "--user-uids", "1000,,1001"},
         "tidewire-registry: not a uid: "},
        {ZEL_PATH_tidewire_registry,
         {"--address", "a", "--pid-file", "p", "--user-uids", "4294967295"},
         "tidewire-registry: not a uid: 4294967295"},
        {ZEL_PATH_tidewire_registry,
         {"--address", "a", "--pid-file", "p", "--user-uids", "1000, 1001"},
         "tidewire-registry: not a uid:  1001"},
        {ZEL_PATH_tidewire_registry,
         {"--address", "a", "--pid-file", "p", "--user-uids", "7,8,7"},
         "tidewire-registry: uid 7 given twice"},
        {ZEL_PATH_tidewire_registry,
         {"--address", "a", "--pid-file", "p", "--user-uids",
          "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,"
          "33"},
         "tidewire-registry: more than 32 uids"},
        {ZEL_PATH_zel_webservice_sim,
         {"serve", "--cert", "c", "--key", "k", "--scenario", "s", "--port", "80x"},
         "zel-webservice-sim: not a port from 0 to 65535: 80x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto run = zeltest::RunProgramCaptured(c.program, c.args, kNoMachine);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// reg keeps the Windows tool's exit codes (1 for invalid syntax as for a failure), and names a
// bad key, type or data before it looks at the machine (which does not exist here).
TEST(ToolConventionsTest, RegNamesABadKeyOrValueBeforeTheMachineWithWindowsCodes) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_DWORD", "/d", "7x", "/f"},
         "ERROR: Invalid syntax. The data does not fit the type REG_DWORD."},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_WORD", "/f"},
         "ERROR: Invalid key type REG_WORD."},
        {{"query", "HKXX\\Software"}, "ERROR: Invalid key name HKXX\\Software"},
        {{"delete", "Software\\X", "/f"}, "ERROR: Invalid key name Software\\X"},
        {{"query"}, "ERROR: Invalid syntax. No key named."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_reg, c.args, kNoMachine);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("ZEL_MACHINE_ROOT"), std::string::npos) << run.err;
    }
}

// The scripts of the tree (every executable file of scripts/).
std::vector<std::filesystem::path> Scripts() {
    std::vector<std::filesystem::path> scripts;
    for (const auto& entry : std::filesystem::directory_iterator(ZEL_SOURCE_DIR "/scripts")) {
        if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0) {
            scripts.push_back(entry.path());
        }
    }
    return scripts;
}

// A PATH whose build, install and machine tools only write their name and fail: a script run
// with it that builds, installs or starts anything leaves a line in ran().
class StubbedTools {
public:
    StubbedTools() {
        for (const char* tool : {"cmake", "ctest", "ninja", "apt-get", "dpkg-query", "mktemp",
                                 "useradd", "setpriv", "mkfifo", "Xvfb", "sudo"}) {
            const std::string file = folder_.path() + "/" + tool;
            std::ofstream(file) << "#!/bin/sh\necho \"" << tool << " $*\" >>'" << record_
                                << "'\nexit 97\n";
            std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        }
    }
    std::vector<std::string> Environment() const {
        const char* path = std::getenv("PATH");
        return {"PATH=" + folder_.path() + ":" + (path ? path : "/usr/bin:/bin"),
                "ZEL_MACHINE_ROOT=/nonexistent/zel-machine"};
    }
    // What the stubs were asked to do so far (empty: nothing).
    std::string ran() const { return zeltest::ReadWholeFile(record_); }

private:
    zeltest::MachineRoot folder_;
    std::string record_ = folder_.path() + "/ran";
};

// Every script of the tree answers --help (its usage on standard output) and --version before it
// builds, installs or checks anything.
TEST(ToolConventionsTest, EveryScriptAnswersHelpAndVersionFirst) {
    const StubbedTools tools;
    const auto scripts = Scripts();
    EXPECT_GT(scripts.size(), 10u);
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.string());
        const auto help = zeltest::RunProgramCaptured(script, {"--help"}, tools.Environment());
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_EQ(help.out.rfind("usage: ", 0) == 0 || help.out.rfind("Usage: ", 0) == 0, true)
            << help.out;
        EXPECT_EQ(help.err, "");
        const auto version =
            zeltest::RunProgramCaptured(script, {"--version"}, tools.Environment());
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_NE(version.out.find("Fixed file version: " ZEL_FILE_VERSION "\n"), std::string::npos)
            << version.out;
    }
    EXPECT_EQ(tools.ran(), "");
}

// An option no script takes is named, with exit code 2, before the script builds, installs or
// starts anything.
TEST(ToolConventionsTest, EveryScriptNamesAnUnknownOptionBeforeItDoesAnything) {
    const StubbedTools tools;
    const auto scripts = Scripts();
    ASSERT_GT(scripts.size(), 10u);
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.string());
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--bogus"}, {"--bogus", "1"}}) {
            const auto run = zeltest::RunProgramCaptured(script, args, tools.Environment());
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find("--bogus"), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(tools.ran(), "");
}

// A value of the wrong kind (a word where a count is expected, a count with a typo, a preset or
// a fuzz target that does not exist, a build folder that holds no build) is named, with exit
// code 2, before the script builds or starts anything.
TEST(ToolConventionsTest, ScriptsNameAValueOfTheWrongKindBeforeTheyDoAnything) {
    const struct {
        const char* script;
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {"bench", {"--loaded", "sixty"}, "'sixty'"},
        {"bench-bus", {"5000", "1x"}, "'1x'"},
        {"bench-bus", {"5000", "1", "2"}, "'2'"},
        {"bench-host", {"abc"}, "'abc'"},
        {"bench-host", {"-5"}, "-5"},
        {"bench-moodwell", {"ten"}, "'ten'"},
        {"bench-runner", {"3O"}, "'3O'"},
        {"bench-start", {"5e2"}, "'5e2'"},
        {"bench-vault-query", {"2000", "extra"}, "'extra'"},
        {"bench-vault-update", {"50", "three"}, "'three'"},
        {"bench-vault-update", {"08"}, "'08'"},
        {"bench-collation", {"--preset", "sanitize", "0.o1"}, "'0.o1'"},
        {"bench-collation", {"--preset", "sanitise"}, "'sanitise'"},
        {"bench-collation", {"--preset"}, "--preset"},
        {"bench-collation", {"--preset", ""}, "not ''"},
        {"bench-registry", {"1s"}, "'1s'"},
        {"bench-flood", {"--preset", "sanitize", "1", "one"}, "'one'"},
        {"bench-flood", {"1", "1", "larg"}, "'larg'"},
        {"bench-flood", {"99999999999", "1"}, "'99999999999'"},
        {"bench-answer-memory", {"--runs", "x"}, "'x'"},
        {"bench-answer-memory", {"--runs"}, "--runs"},
        {"bench-host-longrun", {"--samples", "2", "--every", "5s"}, "'5s'"},
        {"fuzz", {"five"}, "'five'"},
        {"fuzz", {"5", "no_such_fuzz"}, "'no_such_fuzz'"},
        {"fuzz", {"--build-only", "../bus_message_fuzz"}, "'../bus_message_fuzz'"},
        {"test", {"--preset", "sanitze"}, "'sanitze'"},
        {"test", {"--timeout", "ten"}, "'ten'"},
        {"test", {"--tests-only", "-j", "4"}, "-j"},
        {"check-layers", {"--preset", "sanitze"}, "sanitze"},
        {"demo", {"--build-dir", "/nonexistent/zel-build"}, "/nonexistent/zel-build"},
        {"demo", {"--build-dir"}, "--build-dir"},
        {"troubleshooting-machine",
         {"--build-dir", "/nonexistent/zel-build"},
         "/nonexistent/zel-build"},
        {"bootstrap", {"now"}, "'now'"},
    };
    const StubbedTools tools;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.args.back());
        const auto run = zeltest::RunProgramCaptured(
            std::string(ZEL_SOURCE_DIR "/scripts/") + c.script, c.args, tools.Environment());
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    }
    EXPECT_EQ(tools.ran(), "");
}

// A command that only reads the machine, run on an existing folder that holds no machine (no
// registry database), makes nothing and copies no key into it: it names the folder as "not an
// emulated machine" and fails. Every reading verb of every tool has a row. (The bus tool reads
// nothing of the machine but its bus: without one it says so, and makes nothing either.) A
// command that writes still makes the machine.
TEST(ToolConventionsTest, AReadingCommandOnAFolderThatHoldsNoMachineMakesNothing) {
    zeltest::MachineRoot machine;
    const std::string& folder = machine.path();
    const std::vector<std::string> environment = {"ZEL_MACHINE_ROOT=" + folder};
    const std::string notAMachine = folder + " is not an emulated machine";
    const std::string exported = folder + ".reg";
    const struct {
        const char* name;
        std::string path;
        std::vector<std::string> args;
        std::string message = "";  // the message when it is not notAMachine
    } cases[] = {
        {"reg", ZEL_PATH_reg, {"query", "HKLM\\Software"}},
        {"reg",
         ZEL_PATH_reg,
         {"query", "HKLM\\Software\\Quillon\\ZEL", "/v", "Enabled", "/scrambled"}},
        {"reg", ZEL_PATH_reg, {"export", "HKLM\\Software", exported, "/y"}},
        {"marl", ZEL_PATH_marl, {"policy", "list"}},
        {"marl", ZEL_PATH_marl, {"policy", "show", "app"}},
        {"marl", ZEL_PATH_marl, {"policy", "get", "app", "a.b"}},
        {"marl", ZEL_PATH_marl, {"context", "show", "app"}},
        {"marl", ZEL_PATH_marl, {"appinfo", "show"}},
        {"marl", ZEL_PATH_marl, {"cache", "get", "app", "key"}},
        {"marl", ZEL_PATH_marl, {"cache", "list"}},
        {"marl", ZEL_PATH_marl, {"outbox"}},
        {"analytics", ZEL_PATH_analytics, {"outbox"}},
        {"session", ZEL_PATH_session, {"list"}},
        {"tracelog", ZEL_PATH_tracelog, {"list"}},
        {"tracelog", ZEL_PATH_tracelog, {"print", "1"}},
        {"vaultfile", ZEL_PATH_vaultfile, {"dump", "/dev/null"}},
        {"fetch", ZEL_PATH_fetch, {"live", "app"}},
        {"fetch", ZEL_PATH_fetch, {"message", "app"}},
        {"zel-envcheck", ZEL_PATH_zel_envcheck, {}},
        {"bus", ZEL_PATH_bus, {"watch", "x", "--timeout", "100"}, "no bus is running"},
        {"bus", ZEL_PATH_bus, {"request", "x", "--timeout", "100"}, "no bus is running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.args.empty() ? "" : c.args[0]) + " " +
                     (c.args.size() > 1 ? c.args[1] : ""));
        const auto run = zeltest::RunProgramCaptured(c.path, c.args, environment);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find(c.message.empty() ? notAMachine : c.message), std::string::npos)
            << run.err;
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        EXPECT_FALSE(std::filesystem::exists(exported));
    }
    // A command that writes sets the machine up as it always did; then reading works.
    const auto add = zeltest::RunProgramCaptured(
        ZEL_PATH_reg, {"add", "HKLM\\Software\\Test", "/v", "V", "/d", "1", "/f"}, environment);
    ASSERT_EQ(add.exitCode, 0) << add.err;
    EXPECT_TRUE(std::filesystem::exists(folder + "/registry/registry.db"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/settings/scrambler.keys"));
    const auto query =
        zeltest::RunProgramCaptured(ZEL_PATH_reg, {"query", "HKLM\\Software\\Test"}, environment);
    EXPECT_EQ(query.exitCode, 0) << query.err;
}

// The binaries the build lists as shipped: (kind, file).
std::vector<std::pair<std::string, std::string>> Shipped() {
    std::vector<std::pair<std::string, std::string>> files;
    std::ifstream in(ZEL_SHIPPED_BINARIES);
    std::string kind, file;
    while (in >> kind && std::getline(in >> std::ws, file)) {
        files.emplace_back(kind, file);
    }
    return files;
}

TEST(ToolConventionsTest, EveryShippedBinaryCarriesAVersionRecord) {
    const auto shipped = Shipped();
    ASSERT_GT(shipped.size(), 40u);
    for (const auto& [kind, file] : shipped) {
        SCOPED_TRACE(file);
        std::u16string wide(file.begin(), file.end());
        DWORD handle = 0;
        EXPECT_GT(GetFileVersionInfoSizeW(wide.c_str(), &handle), 0u) << GetLastError();
    }
}

TEST(ToolConventionsTest, EveryShippedProgramIsInTheTable) {
    std::set<std::string> covered;
    for (const Program& p : Programs()) {
        covered.insert(p.path);
    }
    for (const auto& [kind, file] : Shipped()) {
        if (kind == "program") {
            EXPECT_EQ(covered.count(file), 1u) << file << " has no row in the conventions table";
        }
    }
}

}  // namespace

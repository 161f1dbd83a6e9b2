// start-bus with one of its daemons lost (killed as a crash would): status names the daemon that
// is gone and fails, and a start after it (with or without a stop first) leaves one set of the
// bus's processes, none of the bus before beside them.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "support/BusTestSupport.h"
#include "support/ProgramRunner.h"

namespace keelbasetest {
// (Its own namespace: the test files of this folder may be compiled as one.)
namespace startbus {
namespace {

using StartBusTest = RootBusFixture;

zeltest::ProgramResult StartBus(const std::string& verb, const std::string& root) {
    return zeltest::RunProgramCaptured(TIDEWIRE_START_BUS, {verb, "--root", root});
}

// The bus's processes of this machine root by role ("daemon", "supervisor", "registry"), from
// their command lines.
std::map<std::string, int> ProcessesOf(const std::string& root) {
    std::map<std::string, int> roles;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(root + "/bus") == std::string::npos &&
            cmdline.find("--root " + root + " ") == std::string::npos) {
            continue;
        }
        const std::string program = cmdline.substr(0, cmdline.find(' '));
        if (program == "dbus-daemon") {
            ++roles["daemon"];
        } else if (program.ends_with("/tidewire-registry")) {
            ++roles["registry"];
        } else if (program.ends_with("bash") &&
                   cmdline.find(" supervise-registry ") != std::string::npos) {
            ++roles["supervisor"];
        }
    }
    return roles;
}

// Kills the daemon whose pid is in the file, as a crash would, and waits until it is gone.
void Kill(const std::string& pidFile) {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << pidFile;
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 400 && ::kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Each daemon lost in turn: status names it and exits 1; a stop and a start, or a start alone,
// then leave the two daemons, two supervisors and two registries of one bus, and status is 0.
TEST_F(StartBusTest, ALostDaemonIsNamedAndAStartLeavesOneSetOfProcesses) {
    const std::map<std::string, int> oneSet = {{"daemon", 2}, {"supervisor", 2}, {"registry", 2}};
    ASSERT_EQ(ProcessesOf(root()), oneSet);
    const struct {
        const char* what;
        std::string pidFile;
        std::string named;
        bool stopFirst;
    } cases[] = {
        {"the root daemon, then a stop and a start", root() + "/bus/root/pid",
         "the root bus's daemon", true},
        {"the shared daemon, then a stop and a start", root() + "/bus/pid",
         "the shared bus's daemon", true},
        {"the root daemon, then a start", root() + "/bus/root/pid", "the root bus's daemon", false},
        {"the shared daemon, then a start", root() + "/bus/pid", "the shared bus's daemon", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Kill(c.pidFile);
        const zeltest::ProgramResult status = StartBus("status", root());
        EXPECT_EQ(status.exitCode, 1) << status.out << status.err;
        EXPECT_NE(status.err.find(c.named), std::string::npos) << status.err;
        EXPECT_NE(status.err.find("is gone"), std::string::npos) << status.err;
        if (c.stopFirst) {
            EXPECT_EQ(StartBus("stop", root()).exitCode, 0);
            EXPECT_TRUE(ProcessesOf(root()).empty());
        } else if (c.pidFile == root() + "/bus/root/pid") {
            // The shared daemon still runs: a start refuses, and stop is the way out.
            EXPECT_EQ(StartBus("start", root()).exitCode, 1);
            EXPECT_EQ(StartBus("stop", root()).exitCode, 0);
        }
        const zeltest::ProgramResult start = StartBus("start", root());
        ASSERT_EQ(start.exitCode, 0) << start.err;
        EXPECT_EQ(ProcessesOf(root()), oneSet);
        const zeltest::ProgramResult again = StartBus("status", root());
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_NE(again.out.find("root_pid="), std::string::npos) << again.out;
    }
}

}  // namespace
}  // namespace startbus
}  // namespace keelbasetest

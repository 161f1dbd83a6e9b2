// The machine's bus daemon (or its root bus's) killed under running programs, then started again:
// the bus tool says plainly that there is no bus and fails, the module host service notices that
// its connection is gone and ends with a failure instead of running on deaf, and once the bus is
// back a new service and the tool work as before.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/BusDaemon.h"
#include "support/HostedSequencer.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace {

using namespace std::chrono_literals;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

class BusRestartTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        StartBus();
        ASSERT_TRUE(zeltest::hosted::RegisterKeelbase());
        // The sequencer module waits, unloaded, for its trigger: the service holds a
        // subscription on the bus.
        std::ofstream(root() + "/host.xml") << zeltest::hosted::OrdlaneHostConfig();
    }
    void TearDown() override {
        StopHost();
        bus_.reset();
    }

    void StartBus() {
        bus_ = std::make_unique<zeltest::BusDaemon>(TIDEWIRE_START_BUS, root());
        ASSERT_TRUE(bus_->started());
    }
    // Kills the daemon as a crash would: its socket and files stay behind.
    void KillBus() {
        const pid_t daemon = std::stoi(ReadText(root() + "/bus/pid"));
        ASSERT_GT(daemon, 1);
        ASSERT_EQ(::kill(daemon, SIGKILL), 0);
        for (int i = 0; i < 400 && ::kill(daemon, 0) == 0; ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }

    // Runs the service as a child of the test, its standard error in host.log; waits until it
    // wrote its ready file.
    void StartHost() {
        host_ = std::make_unique<zeltest::hosted::HostProcess>(
            root() + "/host.xml", root() + "/host.ready", root() + "/host.log");
        ASSERT_TRUE(host_->WaitUntilReady()) << HostLog();
    }
    // Waits up to a minute for the service to end by itself: its exit status, or -1 when a
    // signal ended it or it still ran (it is then stopped).
    int WaitForHostToEnd() {
        const int code = host_ ? host_->WaitForEnd() : -1;
        host_.reset();
        return code;
    }
    void StopHost() {
        host_.reset();  // killed if it still runs
    }
    std::string HostLog() { return ReadText(root() + "/host.log"); }

    int Bus(const std::vector<std::string>& args, std::string* output) {
        const std::string noInput;
        return zeltest::RunProgram(ZEL_PATH_bus, args, output, &noInput);
    }

    std::unique_ptr<zeltest::BusDaemon> bus_;
    std::unique_ptr<zeltest::hosted::HostProcess> host_;
};

TEST_F(BusRestartTest, ALostBusEndsTheServiceWithAFailureAndARestartedBusServesAgain) {
    StartHost();
    std::string output;
    ASSERT_EQ(Bus({"publish", "zel.fault.before"}, &output), 0) << output;

    KillBus();
    // The tool fails and says why; it does not wait for a daemon that is gone.
    output.clear();
    EXPECT_NE(Bus({"publish", "zel.fault.during"}, &output), 0);
    EXPECT_NE(output.find("bus"), std::string::npos) << output;
    output.clear();
    EXPECT_NE(Bus({"request", "zel.fault.during", "", "--timeout", "60000"}, &output), 0);
    EXPECT_NE(output.find("bus"), std::string::npos) << output;

    // The service does not run on without its bus.
    const int ended = WaitForHostToEnd();
    EXPECT_EQ(ended, 1) << HostLog();
    EXPECT_NE(HostLog().find("keelbase-host: the bus connection was lost: stopping"),
              std::string::npos)
        << HostLog();

    // Started again, the bus serves a new service and the tool.
    bus_.reset();
    StartBus();
    StartHost();
    output.clear();
    EXPECT_EQ(Bus({"publish", "zel.fault.after"}, &output), 0) << output;
}

// The root bus's daemon killed under the service (run by root, it watches both buses): it ends
// with a failure and says which bus it lost, as it does for the shared bus.
TEST_F(BusRestartTest, ALostRootBusEndsTheServiceWithItsReason) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: only root's start-bus starts a root bus";
    }
    StartHost();
    const pid_t daemon = std::stoi(ReadText(root() + "/bus/root/pid"));
    ASSERT_GT(daemon, 1);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    EXPECT_EQ(WaitForHostToEnd(), 1) << HostLog();
    EXPECT_NE(HostLog().find("keelbase-host: the root bus connection was lost: stopping"),
              std::string::npos)
        << HostLog();
}

}  // namespace

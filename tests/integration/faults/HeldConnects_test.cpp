// Root's processes start and serve while another user holds thousands of connects to the shared
// bus that never authenticate (the shared daemon then takes new connections slowly, and a
// blocking connect waits its turn without bound): `start-host start` finishes within seconds while
// a user the bus is open to holds them, and a legacy show while a user the bus is not open to
// tries (the kernel refuses it the socket, so it holds none). A legacy show is shown while
// another user the bus is open to (uid 1, not the console user) holds them: the console user's
// state host reaches `hobrin` through the door `hobrin` keeps for that user, not through the
// daemon's accepting. What the console user's own held connects cost its state host, and so its
// show, is written in docs/shares.md.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ForkedProcess.h"
#include "support/HeldConnects.h"
#include "support/HostedSequencer.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"
#include "support/RetrievalMachine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zeltest::retrieval::kMessageInScenario;

// As many connects as a user's process held in the attack that found the waits (each one the
// daemon drops after its 5 s is opened again).
constexpr size_t kHeld = 6000;
// Far less than the minutes a root process waited for the held daemon; generous for a loaded
// machine and the sanitizers.
constexpr auto kWithinSeconds = 40s;

class HeldConnectsTest : public zeltest::RetrievalMachine {
protected:
    // The console user (nobody) and one more user the bus is open to (daemon, uid 1).
    std::vector<std::string> DaemonArguments() const override {
        return {"--user", "nobody", "--user", "daemon"};
    }

    void TearDown() override {
        zeltest::RunProgram(zeltest::hosted::KeelbaseFolder() + "/start-host",
                            {"stop", "--root", root()});
        if (holder_) {
            holder_->Kill();
            holder_->Join();
        }
        RetrievalMachine::TearDown();
    }

    // Starts a process that holds kHeld connects to the shared socket as `uid`; "held" once the
    // daemon stopped taking them at once (or all are held), "refused" when the kernel let it
    // connect none.
    std::string Hold(uid_t uid) {
        // A router started for an earlier case ends first (the forked holder would keep its input,
        // its cue to quit, open), and its records go: the next show counts its own.
        if (router_) {
            const std::string records = router_->recordPath();
            router_.reset();
            std::filesystem::remove(records);
        }
        const std::string socket = root() + "/bus/shared/socket";
        holder_ =
            std::make_unique<zeltest::ForkedProcess>([socket, uid](zeltest::ForkedProcess& self) {
                return zeltest::HoldConnectsThatNeverAuthenticate(socket, uid, kHeld,
                                                                  [&self] { self.Report('h'); });
            });
        switch (holder_->AwaitReport()) {
            case 'h':
                return "held";
            case 0:
                return holder_->Join() == 2 ? "refused" : "ended";
            default:
                return "unexpected report";
        }
    }

    std::unique_ptr<zeltest::ForkedProcess> holder_;

public:
    // The module host with the sequencer module, which loads on its first request: start-host
    // returns once the service is ready.
    void StartHost() {
        WriteMachineFile("host.xml", zeltest::hosted::OrdlaneHostConfig());
        std::string output;
        EXPECT_EQ(zeltest::RunProgram(zeltest::hosted::KeelbaseFolder() + "/start-host",
                                      {"start", "--root", root(), "--config", root() + "/host.xml"},
                                      &output),
                  0)
            << output;
        EXPECT_NE(output.find("pid="), std::string::npos) << output;
    }
    // A legacy run that asks the service and routes the message and its digest; its state host
    // is the console user's (nobody's) Moodwell.
    void LegacyShow() {
        SetPolicy(zeltest::retrieval::Policy(3, 0, 5, 0x2));
        ServeOneMessage();
        EXPECT_EQ(0, Hobrin({"/application_id:app1"})) << Log();
        const auto routed = Routed();
        ASSERT_EQ(2u, routed.size()) << Log();
        EXPECT_EQ("messaging.message.received", routed[0].name);
        EXPECT_EQ("zel.message.digest.available", routed[1].name);
    }
};

struct Case {
    const char* what;
    uid_t holder;
    const char* held;                 // what the holder did
    void (HeldConnectsTest::*run)();  // root's work, checking what it did (the time is the test's)
};

TEST_F(HeldConnectsTest, RootsProcessesStartAndServeWithinSecondsWhileAUserHoldsConnects) {
    const Case cases[] = {
        {"start-host start", zeltest::kNobodyId, "held", &HeldConnectsTest::StartHost},
        {"a legacy show", zeltest::kNobodyId - 1, "refused", &HeldConnectsTest::LegacyShow},
        {"a legacy show while another user the bus is open to holds", 1, "held",
         &HeldConnectsTest::LegacyShow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Hold(c.holder), c.held);
        const auto start = Clock::now();
        (this->*c.run)();
        EXPECT_LT(Clock::now() - start, kWithinSeconds);
        holder_->Kill();
        holder_->Join();
        holder_.reset();
    }
}

// The console user's state host while the shared daemon takes no connection at all: what a
// user's held connects make of it for the connects they keep out (two holders of 6,000 kept the
// state host out 8 times in 10 in an attack; a stopped daemon keeps it out every time). Its state
// reaches `hobrin` through the door `hobrin` keeps for that user, and the show is shown.
TEST_F(HeldConnectsTest, TheConsoleUsersStateReachesRootWhileTheSharedDaemonTakesNoConnection) {
    std::ifstream pidFile(root() + "/bus/pid");
    pid_t daemon = 0;
    ASSERT_TRUE(pidFile >> daemon);
    struct Stopped {
        pid_t pid;
        ~Stopped() { ::kill(pid, SIGCONT); }
    } stopped{daemon};
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    LegacyShow();
}

}  // namespace

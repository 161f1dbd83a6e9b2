// The runner as a process in a fresh machine: a real bus daemon, the service platform's COM
// server seeded with the marl and reg tools, the peers simulator standing in for the sequencer,
// and the runner test module hosted by the legacy track through the real module manager.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <windows.h>

#include "../../../platform/tools/tracelog/ExpectedErrors.h"
#include "diagnostics/names/ZelConstants.h"
#include "foundation/HelperFunctions.h"
#include "framework/host/HostRunningMark.h"
#include "support/ForkedProcess.h"
#include "support/HobrinMachine.h"
#include "support/OtherUser.h"
#include "support/PeersSim.h"
#include "support/ProgramRunner.h"
#include "support/RegistryService.h"
#include "support/SignedCopy.h"

namespace {

using namespace std::chrono_literals;

constexpr char16_t kHostingEvent[] = u"Global\\RunnerTest.Hosting";
constexpr char16_t kReleaseEvent[] = u"Global\\RunnerTest.Release";
constexpr char16_t kInstanceMutex[] = u"Global\\{DB9A9265-20CC-4D2F-8877-63F30F6763A9}";
constexpr char16_t kAbortEvent[] = u"Global\\{7EBB7602-164E-4446-B077-06D15EF5F7C6}";
constexpr char16_t kContextChangeMutex[] = u"Global\\{30785D4A-C085-4B37-A4C3-B64FAB56ECA4}";
constexpr DWORD kFailsafeMs = 30000;
constexpr int kFailedExit = 255;  // the runner's -1

std::string Policy(const char* track) {
    return std::string(R"({"policy_general_settings":{"app1":{"track":")") + track +
           R"(","context_scheduled_task":"1","message_categories":{"off":{"enabled":"0"},"cleanup_tips":{"enabled":"1"}}}}})";
}

// A machine with the bus running, the platform registered and seeded, the runner's install
// folder holding a Gathwick.xml that names the test module, and the file log switched on. The
// test holds the module host's running mark, as the host whose sequencer the peers simulator
// stands in for would.
class RunnerTest : public zeltest::HobrinMachineTest {
protected:
    void SetUp() override {
        zeltest::HobrinMachineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        SetPolicy(Policy("alertmanager"));
        const std::string module =
            std::filesystem::path(ZEL_PATH_RunnerTestModule).parent_path().string();
        std::ofstream(installDir() + "/Gathwick.xml")
            << "<Application appcode='ZEL'><Modules><Module name='Gathwick' "
               "binary_file='RunnerTestModule.so' binary_path='" +
                   module + "'/></Modules></Application>";
        hosting_ = CreateEventW(nullptr, FALSE, FALSE, kHostingEvent);
        release_ = CreateEventW(nullptr, TRUE, FALSE, kReleaseEvent);
        ASSERT_NE(nullptr, hosting_);
        ASSERT_NE(nullptr, release_);
        hostMark_ = CreateEventW(nullptr, TRUE, FALSE, Ostrand::kHostRunningMarkName);
        ASSERT_NE(nullptr, hostMark_);
    }
    void TearDown() override {
        if (release_ != nullptr) {
            SetEvent(release_);
        }
        CollectStarted();
        CloseHandle(hosting_);
        CloseHandle(release_);
        ReleaseHostMark();
        zeltest::HobrinMachineTest::TearDown();
    }

    // From here on no module host runs, as far as the test's part goes.
    void ReleaseHostMark() {
        if (hostMark_ != nullptr) {
            CloseHandle(hostMark_);
            hostMark_ = nullptr;
        }
    }

    bool WaitHosting() { return WaitForSingleObject(hosting_, kFailsafeMs) == WAIT_OBJECT_0; }

    // The runner's file log (every run of this machine).
    std::string Log() const { return zeltest::HobrinMachineTest::Log("FarrowMsg"); }
    bool WaitForLog(const std::string& part, size_t count = 1) const {
        return zeltest::HobrinMachineTest::WaitForLog(part, count, "FarrowMsg");
    }
    // The command lines the test module was started with, in order.
    std::vector<std::string> Hosted() const {
        std::vector<std::string> lines;
        std::ifstream in(root() + "/runner-module.trace");
        std::string word;
        std::string pid;
        std::string line;
        while (in >> word >> pid && std::getline(in, line)) {
            lines.push_back(line.substr(1));
        }
        return lines;
    }
    size_t Reports() { return Count(Marl({"outbox"}), "12000008"); }
    std::string CadenceStatus() { return zeltest::HobrinMachineTest::CadenceStatus("app1"); }

    HANDLE hosting_ = nullptr;
    HANDLE release_ = nullptr;
    HANDLE hostMark_ = nullptr;
};

// The stand-in sequencer answering "zel.message.show" as scripted.
std::string Sequencer(const std::string& reply, const std::string& payload) {
    return R"({"answers": [{"request": "zel.message.show", "reply": ")" + reply +
           R"(", "payload": ")" + payload + R"("}], "roles": false})";
}

TEST_F(RunnerTest, AlertManagerTrackHandsTheRequestToTheSequencer) {
    zeltest::PeersSim sim(ZEL_PATH_zel_peers_sim, root(),
                          Sequencer("zel.message.show.queued", "Success"));
    ASSERT_TRUE(sim.ready()) << sim.error();
    EXPECT_EQ(0, Hobrin({"/application_id:app1"}));
    const auto requests =
        sim.WaitForRecords([](const auto& r) { return r.name == "zel.message.show"; }, 1, 0ms);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("HOBRIN", requests[0].sender);
    EXPECT_TRUE(requests[0].replyRequested);
    EXPECT_EQ(R"({"priority":"P3","requesttimeout":14100,"rescheduledelay":300,)"
              R"("envcheckmask":536870943,"extraparams":"/application_id:app1",)"
              R"("waitforenv":true,"ignoreonduplicate":false,"amretrydelay":300,)"
              R"("amretrymaxcount":1})",
              requests[0].payload);
    EXPECT_NE(std::string::npos, CadenceStatus().find(R"({"last_cadencecall_status":true})"));
    EXPECT_TRUE(Hosted().empty());
    EXPECT_EQ(0u, Reports());
}

TEST_F(RunnerTest, AnUnqueuedRequestIsReportedAndTheLegacyTrackRuns) {
    const struct {
        const char* name;
        const char* reply;
        const char* payload;
    } cases[] = {{"failed", "zel.message.show.queued", "Failed"},
                 {"another name", "zel.message.other", "Success"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Marl({"outbox", "clear"});
        std::filesystem::remove(root() + "/runner-module.trace");
        zeltest::PeersSim sim(ZEL_PATH_zel_peers_sim, root(), Sequencer(c.reply, c.payload), {},
                              c.name[0] == 'f' ? "failed" : "other");
        ASSERT_TRUE(sim.ready()) << sim.error();
        EXPECT_EQ(0, Hobrin({"/application_id:app1", "/category_name:cleanup_tips"})) << Log();
        EXPECT_EQ(1u, Reports());
        EXPECT_EQ(std::vector<std::string>{"/application_id:app1 /category_name:cleanup_tips"},
                  Hosted());
        EXPECT_EQ(std::string::npos, CadenceStatus().find("last_cadencecall_status"));
    }
}

TEST_F(RunnerTest, ADisabledCategoryFailsWithoutTheLegacyTrack) {
    zeltest::PeersSim sim(ZEL_PATH_zel_peers_sim, root(),
                          Sequencer("zel.message.show.queued", "Success"));
    ASSERT_TRUE(sim.ready()) << sim.error();
    EXPECT_EQ(kFailedExit, Hobrin({"/application_id:app1", "/category_name:off"}));
    EXPECT_EQ(1u, Reports());
    EXPECT_TRUE(Hosted().empty());
    EXPECT_TRUE(sim.Records().empty());
    EXPECT_EQ(std::string::npos, CadenceStatus().find("last_cadencecall_status"));
}

// The runner's exit codes are its own; a failed run also says why in one line on standard
// error, and nothing more.
TEST_F(RunnerTest, AFailedRunSaysWhyInOneLine) {
    zeltest::PeersSim sim(ZEL_PATH_zel_peers_sim, root(),
                          Sequencer("zel.message.show.queued", "Success"));
    ASSERT_TRUE(sim.ready()) << sim.error();
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string err;  // "" for none
    } cases[] = {
        {{"/application_id:app1"}, 0, ""},
        {{"/category_name:offers"},
         kFailedExit,
         "hobrin: Invalid Command given. Failed to parse command line arguments. Command: "
         "/category_name:offers\n"},
        {{"/application_id:app1", "/category_name:off"},
         kFailedExit,
         "hobrin: Processing AlertManager track failed with error "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_hobrin, c.args);
        EXPECT_EQ(run.exitCode, c.exit);
        EXPECT_EQ(run.out, "");
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }
}

// A caller other than root is refused at once, in one line naming its uid, whether or not the
// machine's bus is open to that user: its request could not be handed over, and the legacy
// track's objects are root's alone, so it would otherwise wait out its retries for minutes.
// Nothing reaches the sequencer (which answers as given) or the legacy track.
class StrangerRunnerTest : public RunnerTest {
protected:
    void ExpectRefusedAtOnce(const std::string& sequencerAnswer) {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
        zeltest::PeersSim sim(ZEL_PATH_zel_peers_sim, root(),
                              Sequencer("zel.message.show.queued", sequencerAnswer));
        ASSERT_TRUE(sim.ready()) << sim.error();
        // Another user reaches the registry through the machine's registry service.
        zeltest::RegistryService registry(root());
        ASSERT_TRUE(registry.started());
        const std::string refusal =
            "hobrin runs as root only (uid " + std::to_string(zeltest::kNobodyId) + ")";
        // Root's runs make the users' log folder, where the refusal is recorded.
        EXPECT_EQ(0, Hobrin({"cleanup"}));
        const int child = zeltest::RunAsNobody(root(), [&] {
            const auto started = std::chrono::steady_clock::now();
            const auto run = zeltest::RunProgramCaptured(
                ZEL_PATH_hobrin, {"/application_id:app1", "/category_name:offers"});
            const auto took = std::chrono::steady_clock::now() - started;
            if (run.exitCode != kFailedExit || run.err != "hobrin: " + refusal + "\n" ||
                took > 20s) {
                std::fprintf(
                    stderr, "as nobody: exit %d after %lld ms: %s\n", run.exitCode,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    run.err.c_str());
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(child, 0);
        EXPECT_TRUE(sim.Records().empty());
        EXPECT_TRUE(Hosted().empty());
        // The operator finds the refusal after the fact, with its command line, in nobody's own
        // folder of the users' log folder (the trace and the outbox are root's alone).
        const std::string record =
            root() + "/ProgramData/Quillon/QNLOGS/Users/nobody/hobrin-refused.log";
        std::ifstream in(record);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(refusal + ": /application_id:app1 /category_name:offers\n"),
                  std::string::npos)
            << record << ": " << text.str();
    }
};

TEST_F(StrangerRunnerTest, AnotherUserIsRefusedAtOnce) {
    ExpectRefusedAtOnce("Success");
}

// The same where the bus is open to that user (the sequencer refuses another user's show).
class OpenBusRunnerTest : public StrangerRunnerTest {
protected:
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }
};

TEST_F(OpenBusRunnerTest, AnotherUserIsRefusedAtOnce) {
    ExpectRefusedAtOnce("Failed");
}

// A request the legacy track takes over because the bus could not be reached says why, from the
// cause, on standard error and in a log line of information level, which every trace session
// takes: an "Install Dir" value of the platform that is not a string.
TEST_F(RunnerTest, TheHandOverNamesWhyTheBusCouldNotBeReached) {
    Reg({"add", "HKLM\\SOFTWARE\\QUILLON\\KEELBASE", "/v", "Install Dir", "/t", "REG_DWORD", "/d",
         "7", "/f"});
    const std::string wrongType =
        "the bus could not be reached: the Keelbase \"Install Dir\" value "
        "(HKLM\\SOFTWARE\\Quillon\\Keelbase), which must be REG_SZ and name the bus library's "
        "folder, is REG_DWORD";
    const auto run = zeltest::RunProgramCaptured(ZEL_PATH_hobrin, {"/application_id:app1"},
                                                 {"ZEL_LOG_STDERR=1"});
    EXPECT_NE(
        run.err.find("[Information] wWinMain: The legacy track takes the request: " + wrongType),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("hobrin: " + wrongType), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("root only"), std::string::npos) << run.err;
}

// With no module host running, nobody would take the show request: the hand-over names the
// missing host as soon as the track gives up, without sending the request, and the legacy track
// takes it. The same whether no host ever ran or the last one was killed (it leaves no mark
// behind). A subscriber that holds no mark shows that no show request went out.
TEST_F(RunnerTest, WithNoModuleHostTheHandOverNamesItWithoutAskingTheBus) {
    ReleaseHostMark();
    zeltest::PeersSim sim(ZEL_PATH_zel_peers_sim, root(),
                          R"({"answers": [], "watch": ["zel.message.show"], "roles": false})");
    ASSERT_TRUE(sim.ready()) << sim.error();
    const std::string reason =
        "no module host runs (start-host status); the legacy track then waits up to 30 s for the "
        "vault's reply from the same host (No module host runs: none holds its running mark. "
        "Status Code: 1062)";
    for (const bool killedHolder : {false, true}) {
        SCOPED_TRACE(killedHolder ? "the last host was killed" : "no host ever ran");
        std::filesystem::remove(root() + "/runner-module.trace");
        if (killedHolder) {
            zeltest::ForkedProcess holder([](zeltest::ForkedProcess& self) {
                if (CreateEventW(nullptr, TRUE, FALSE, Ostrand::kHostRunningMarkName) == nullptr) {
                    return 1;
                }
                self.Report();
                self.WaitForGo();  // killed before
                return 0;
            });
            ASSERT_EQ('r', holder.AwaitReport());
            holder.Kill();
            EXPECT_EQ(-1, holder.Join());
        }
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_hobrin, {"/application_id:app1"},
                                                     {"ZEL_LOG_STDERR=1"});
        EXPECT_EQ(0, run.exitCode) << run.err;
        EXPECT_NE(
            run.err.find("[Information] wWinMain: The legacy track takes the request: " + reason),
            std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("hobrin: " + reason + "; the legacy track served the request\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(std::vector<std::string>{"/application_id:app1"}, Hosted());
    }
    EXPECT_TRUE(sim.Records().empty());
}

// ZEL_LOG_STDERR shows a run's log lines by their level names; an optional option that is
// absent is logged at the level its lookup gives (the file log keeps it) but is no error on
// standard error.
TEST_F(RunnerTest, LogLinesOnStandardErrorShowAnAbsentOptionAsExpected) {
    zeltest::PeersSim sim(ZEL_PATH_zel_peers_sim, root(),
                          Sequencer("zel.message.show.queued", "Success"));
    ASSERT_TRUE(sim.ready()) << sim.error();
    const std::string absent = "The /mode: param not found in command line argument.";
    auto run = zeltest::RunProgramCaptured(ZEL_PATH_hobrin, {"/application_id:app1"},
                                           {"ZEL_LOG_STDERR=1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("param not found"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[Error"), std::string::npos) << run.err;

    run = zeltest::RunProgramCaptured(ZEL_PATH_hobrin, {"/application_id:app1"},
                                      {"ZEL_LOG_STDERR=all"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find(
                  "[Error, expected] Messaging::MessagingParams::ParseCmdParam: " + absent + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("[Normal] "), std::string::npos) << run.err;
    EXPECT_NE(Log().find(absent), std::string::npos);

    // A real error stays one.
    run = zeltest::RunProgramCaptured(ZEL_PATH_hobrin, {"/category_name:offers"},
                                      {"ZEL_LOG_STDERR=1"});
    EXPECT_EQ(run.exitCode, kFailedExit);
    EXPECT_NE(run.err.find("[Error] wWinMain: Invalid Command given."), std::string::npos)
        << run.err;
}

// The error-level lines of a run as standard error shows them with ZEL_LOG_STDERR=all: each
// "[Error, expected] <function>: <text>" or "[Error] <function>: <text>" line, as its function
// and text.
struct ErrorLines {
    std::vector<std::pair<std::string, std::string>> expected;
    std::vector<std::pair<std::string, std::string>> errors;
};

ErrorLines ErrorLinesOf(const std::string& err) {
    ErrorLines lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        for (auto [head, into] : {std::pair{"[Error, expected] ", &lines.expected},
                                  std::pair{"[Error] ", &lines.errors}}) {
            const std::string prefix = head;
            const size_t split = line.find(": ", prefix.size());
            if (line.rfind(prefix, 0) == 0 && split != std::string::npos) {
                into->emplace_back(line.substr(prefix.size(), split - prefix.size()),
                                   line.substr(split + 2));
            }
        }
    }
    return lines;
}

// tracelog print marks the error-level lines every ordinary run logs from its own list
// (ExpectedErrors.h), since a trace event carries no such flag: ordinary runs of both tracks show
// that every line the logger's scope calls expected is in the list and that no other error line
// is.
TEST_F(RunnerTest, TheExpectedErrorsOfOrdinaryRunsAreInTracelogsList) {
    zeltest::PeersSim sim(ZEL_PATH_zel_peers_sim, root(),
                          Sequencer("zel.message.show.queued", "Success"));
    ASSERT_TRUE(sim.ready()) << sim.error();

    const struct {
        const char* track;
        std::vector<std::string> args;
    } runs[] = {
        // The application's first run: nothing in the local cache yet.
        {"alertmanager", {"/application_id:app1"}},
        {"alertmanager", {"/application_id:app1", "/category_name:cleanup_tips", "/message_id:m1"}},
        {"legacy", {"/application_id:app1", "/category_name:offers"}},
        {"legacy", {"/application_id:app1", "/environment_event:context_change", "/mode:show"}},
    };
    std::set<const tracelog::ExpectedError*> met;
    for (const auto& r : runs) {
        SCOPED_TRACE(std::string(r.track) + " " + testing::PrintToString(r.args));
        SetPolicy(Policy(r.track));
        const auto run =
            zeltest::RunProgramCaptured(ZEL_PATH_hobrin, r.args, {"ZEL_LOG_STDERR=all"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const ErrorLines lines = ErrorLinesOf(run.err);
        for (const auto& [function, text] : lines.expected) {
            const auto* entry = tracelog::FindExpectedError(tracelog::kErrorLevel, function, text);
            EXPECT_NE(entry, nullptr) << "not in tracelog's list: " << function << ": " << text;
            met.insert(entry);
        }
        for (const auto& [function, text] : lines.errors) {
            EXPECT_EQ(tracelog::FindExpectedError(tracelog::kErrorLevel, function, text), nullptr)
                << "an error in tracelog's list: " << function << ": " << text;
        }
    }
    // The scopes of the command line, the cache, the policy and the legacy path were all met.
    for (const char* function :
         {"Messaging::MessagingParams::ParseCmdParam",
          "Messaging::Utilities::UpdateLastCadenceCallStatus",
          "Messaging::PolicyManager::GetRetryDelay",
          "Quillon::ZEL::CLegacyMessagePath::IsSameCategoryInstanceRunning"}) {
        EXPECT_TRUE(std::any_of(met.begin(), met.end(),
                                [&](const tracelog::ExpectedError* e) {
                                    return e != nullptr && std::string(e->function) == function;
                                }))
            << "no run logged an expected line of " << function;
    }
}

class LegacyRunnerTest : public RunnerTest {
protected:
    void SetUp() override {
        RunnerTest::SetUp();
        if (!HasFatalFailure()) {
            SetPolicy(Policy("legacy"));
        }
    }
};

TEST_F(LegacyRunnerTest, ASecondRunOfTheSameCategoryEndsAtOnce) {
    const pid_t first = StartHobrin(
        {"/application_id:app1", "/environment_event:context_change", "/message_id:hold"});
    ASSERT_TRUE(WaitHosting());
    EXPECT_EQ(0, Hobrin({"/application_id:app1", "/environment_event:context_change"}));
    EXPECT_EQ(1u, Count(Log(), "Same category instance is already running. Halting"));
    SetEvent(release_);
    EXPECT_EQ(0, Collect(first));
    EXPECT_EQ(1u, Hosted().size());
}

TEST_F(LegacyRunnerTest, ARunWaitsForTheHostingRunAndFindsItsMutexAbandoned) {
    const pid_t first = StartHobrin({"/application_id:app1", "/message_id:hold"});
    ASSERT_TRUE(WaitHosting());
    const pid_t second = StartHobrin({"/application_id:app1", "/message_id:next"});
    ASSERT_TRUE(WaitForLog("Waiting for Abort/Previous instance exit events", 2));
    EXPECT_EQ(1u, Hosted().size());  // the second waits
    SetEvent(release_);
    EXPECT_EQ(0, Collect(first));
    EXPECT_EQ(0, Collect(second));
    EXPECT_EQ(1u, Count(Log(), "Unexpected wait result 129 error: "));
    EXPECT_EQ((std::vector<std::string>{"/application_id:app1 /message_id:hold",
                                        "/application_id:app1 /message_id:next"}),
              Hosted());
}

TEST_F(LegacyRunnerTest, ACleanupReleasesAWaitingRun) {
    const pid_t first = StartHobrin({"/application_id:app1", "/message_id:hold"});
    ASSERT_TRUE(WaitHosting());
    const pid_t second = StartHobrin({"/application_id:app1", "/message_id:next"});
    ASSERT_TRUE(WaitForLog("Waiting for Abort/Previous instance exit events", 2));
    // The cleanup pauses for seconds after signalling; it is ended once its signal is seen.
    const pid_t cleanup = StartHobrin({"cleanup"});
    EXPECT_EQ(kFailedExit, Collect(second));
    EXPECT_EQ(1u, Count(Log(), "Instance aborted due to cleanup command"));
    ASSERT_TRUE(WaitForLog("Successfully signalled ABORT event. Going to sleep"));
    ::kill(cleanup, SIGKILL);
    Collect(cleanup);
    SetEvent(release_);
    EXPECT_EQ(0, Collect(first));
    EXPECT_EQ(1u, Hosted().size());
}

TEST_F(LegacyRunnerTest, ACleanupAloneEndsAtOnce) {
    EXPECT_EQ(0, Hobrin({"cleanup"}));
    EXPECT_EQ(1u, Count(Log(), "No instance running to ABORT. exiting"));
    EXPECT_TRUE(Hosted().empty());
    // The word inside a value is an ordinary run.
    EXPECT_EQ(0, Hobrin({"/application_id:app1", "/category_name:cleanup_tips"}));
    EXPECT_EQ(std::vector<std::string>{"/application_id:app1 /category_name:cleanup_tips"},
              Hosted());
}

TEST_F(LegacyRunnerTest, ALineWithACommaIsRefusedInsteadOfRunningOnePieceOfIt) {
    // Split at the comma, the module would have run "/application_id:app1 /category_name:x"
    // without the environment event: another getter than the one this line asks for.
    EXPECT_EQ(kFailedExit, Hobrin({"/application_id:app1", "/category_name:x,y",
                                   "/environment_event:user_unlocked"}));
    EXPECT_EQ(1u, Count(Log(),
                        "A command line with a comma cannot be handed to the retrieval "
                        "module. Halting the execution"));
    EXPECT_TRUE(Hosted().empty());
    EXPECT_EQ(0u, Count(Log(), "Waiting for Abort/Previous instance exit events"));
}

// A run without a category of its own (neither a context change nor a policy refresh) has no
// category mutex: the file log keeps the line's level, standard error shows it as expected.
TEST_F(LegacyRunnerTest, NoCategoryMutexIsNoErrorOnStandardError) {
    const std::string line =
        "Quillon::ZEL::CLegacyMessagePath::IsSameCategoryInstanceRunning: "
        "Category mutex not configured. Ignoring samecategory check\n";
    auto run = zeltest::RunProgramCaptured(
        ZEL_PATH_hobrin, {"/application_id:app1", "/category_name:offers"}, {"ZEL_LOG_STDERR=1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("Category mutex"), std::string::npos) << run.err;
    run = zeltest::RunProgramCaptured(
        ZEL_PATH_hobrin, {"/application_id:app1", "/category_name:offers"}, {"ZEL_LOG_STDERR=all"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("[Error, expected] " + line), std::string::npos) << run.err;
    EXPECT_EQ(2u, Count(Log(), "Category mutex not configured"));
}

TEST_F(LegacyRunnerTest, WithoutTheConfigurationTheRunFails) {
    std::filesystem::remove(root() + "/zel/Gathwick.xml");
    EXPECT_EQ(kFailedExit, Hobrin({"/application_id:app1"}));
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("Could not read file"));
    EXPECT_NE(std::string::npos, log.find("Failed to get appConfig instance"));
    EXPECT_TRUE(Hosted().empty());
}

TEST_F(LegacyRunnerTest, AnotherUserCannotOpenTheRunnersObjects) {
    const pid_t first = StartHobrin(
        {"/application_id:app1", "/environment_event:context_change", "/message_id:hold"});
    ASSERT_TRUE(WaitHosting());
    const int child = zeltest::RunAsNobody(root(), [] {
        const DWORD access = SYNCHRONIZE | MUTANT_QUERY_STATE;
        if (OpenMutexW(access, FALSE, kInstanceMutex) != nullptr ||
            OpenMutexW(access, FALSE, kContextChangeMutex) != nullptr) {
            return 1;
        }
        if (OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kAbortEvent) != nullptr) {
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(0, child);
    // Root itself can: the objects exist.
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kInstanceMutex);
    EXPECT_NE(nullptr, mutex);
    CloseHandle(mutex);
    SetEvent(release_);
    EXPECT_EQ(0, Collect(first));
}

}  // namespace

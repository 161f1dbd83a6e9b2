// The module host service (keelbase-host, run by start-host) with the test module "ondemand":
// nothing loads at start; a burst of requests from two processes loads it once and gets one
// answer each; it loads again after it unloaded itself; a failed start answers with failure
// replies and the next request retries; start-host stop leaves no process; the service holds the
// module host's running mark only while it runs; a service that cannot run (no configuration, no
// bus) ends with 1 before it is ready; and one whose module's bus handle lost a link ends with 1
// and the handle's reason.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <windows.h>

#include "BusLibraryInstall.h"
#include "framework/host/HostRunningMark.h"
#include "support/BusTestSupport.h"
#include "support/ForkedProcess.h"
#include "PeerSupport.h"
#include "TestModuleSupport.h"
#include "support/ProgramRunner.h"

namespace brantocktest {
namespace {

using namespace std::chrono_literals;
using keelbasetest::Received;
using keelbasetest::Recorder;

const std::string kHostProgram = ZEL_PATH_keelbase_host;
const std::string kStartHost =
    std::filesystem::path(ZEL_PATH_keelbase_host).parent_path().string() + "/start-host";
constexpr int kBurst = 10;

// True while the process runs (a zombie counts as gone).
bool Alive(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string ignored;
    std::string state;
    stat >> ignored >> ignored >> state;
    return stat && state != "Z" && state != "X";
}

class HostServiceTest : public keelbasetest::BusFixture {
protected:
    void SetUp() override {
        keelbasetest::BusFixture::SetUp();
        // The platform's install folder, which the configuration's default search path names.
        ASSERT_TRUE(InstallBusLibrary(root() + "/Keelbase"));
        const std::string module = ZEL_PATH_BrantockTestModule;
        std::ofstream(Path("host.xml"))
            << "<Application appcode='TEST'><Modules>"
               "<Module name='TestModule' binary_file='"
            << std::filesystem::path(module).filename().string() << "' binary_path='"
            << std::filesystem::path(module).parent_path().string()
            << "' start_type='ondemand'><Subscription name='brantock.test.echo'/></Module>"
               "</Modules></Application>";
    }
    void TearDown() override {
        zeltest::RunProgram(kStartHost, {"stop", "--root", root()});
        keelbasetest::BusFixture::TearDown();
    }

    std::string Path(const std::string& name) const { return root() + "/" + name; }
    void Touch(const std::string& name) const { std::ofstream(Path(name)) << "x"; }

    // start-host start with the test module's settings; its output (pid=, log=) in `output`.
    int StartHost(std::string* output = nullptr) {
        return zeltest::RunProgram(
            kStartHost,
            {"start", "--root", root(), "--config", Path("host.xml"), "--param", "reply=svc",
             "--param", "trace=" + Path("trace.txt"), "--param", "startGate=" + Path("gate"),
             "--param", "failStartOnce=" + Path("fail")},
            output);
    }

    std::vector<std::string> Trace() const { return Steps(ReadTrace(Path("trace.txt"))); }
    size_t Count(const std::string& step) const {
        const std::vector<std::string> steps = Trace();
        return static_cast<size_t>(std::count(steps.begin(), steps.end(), step));
    }

    std::string Ask(TidewireHandle bus, const std::u16string& payload) {
        Recorder reply;
        TidewireMessageHeader header = keelbasetest::Template();
        if (lib_->request(bus, 1, &reply, &Recorder::OnReply, &header, u"brantock.test.echo",
                          u"test", payload.c_str(), 20000) != 0 ||
            !reply.WaitFor(1, 30s)) {
            return "no reply";
        }
        const Received r = reply.Items()[0];
        return std::to_string(r.status) + "|" + Narrow(r.name) + "|" + Narrow(r.payload);
    }
};

// One of the two requesting processes: on "go" it sends its burst, says "sent", and reports
// whether every request got its own answer.
int Requester(keelbasetest::Pipe& go, keelbasetest::Pipe& answer, const std::string& tag) {
    keelbasetest::Library lib;
    TidewireHandle bus = nullptr;
    if (const int failed = JoinOnGo(go, lib, bus)) {
        return failed;
    }
    Recorder replies;
    for (int i = 0; i < kBurst; ++i) {
        TidewireMessageHeader header = keelbasetest::Template();
        const std::u16string payload = Wide(tag + std::to_string(i));
        if (lib->request(bus, static_cast<uint64_t>(i), &replies, &Recorder::OnReply, &header,
                         u"brantock.test.echo", u"peer", payload.c_str(), 20000) != 0) {
            return 4;
        }
    }
    answer.Write("sent");
    std::string verdict = "ok";
    if (!replies.WaitFor(kBurst, 30s)) {
        verdict = "missing replies";
    }
    std::map<uint64_t, int> seen;
    for (const Received& r : replies.Items()) {
        ++seen[r.replyIndex];
        const std::string expected = "svc:" + tag + std::to_string(r.replyIndex);
        if (r.status != 0 || Narrow(r.name) != "brantock.test.echo.reply" ||
            Narrow(r.payload) != expected) {
            verdict = "wrong reply " + Narrow(r.name) + " " + Narrow(r.payload);
        }
    }
    if (seen.size() != static_cast<size_t>(kBurst) || replies.Count() != seen.size()) {
        verdict = "replies per request differ";
    }
    answer.Write(verdict);
    lib->close(bus);
    return 0;
}

TEST_F(HostServiceTest, ABurstFromTwoProcessesLoadsTheModuleOnceAndGetsOneAnswerEach) {
    // The requesters, forked before this process starts any thread.
    keelbasetest::Pipe goA, answerA, goB, answerB;
    keelbasetest::Peer a([&] { return Requester(goA, answerA, "a"); });
    keelbasetest::Peer b([&] { return Requester(goB, answerB, "b"); });

    std::string output;
    ASSERT_EQ(StartHost(&output), 0) << output;
    ASSERT_EQ(output.rfind("pid=", 0), 0u) << output;
    const std::string pid = output.substr(4, output.find('\n') - 4);
    EXPECT_FALSE(std::filesystem::exists(Path("trace.txt")));  // nothing loaded at start

    Recorder copies;
    const TidewireHandle observer = Open();
    ASSERT_NE(lib_->subscribe(observer, &copies, &Recorder::OnMessage, u"brantock.test.echo.reply"),
              0u);
    ASSERT_TRUE(goA.Write("go"));
    ASSERT_TRUE(goB.Write("go"));
    ASSERT_EQ(answerA.Read(), "sent");
    ASSERT_EQ(answerB.Read(), "sent");
    ASSERT_TRUE(WaitUntil([&] { return Count("start") == 1; }));
    Touch("gate");  // the module held in its start goes on
    EXPECT_EQ(answerA.Read(), "ok");
    EXPECT_EQ(answerB.Read(), "ok");
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    ASSERT_TRUE(copies.WaitFor(2 * kBurst, 30s));

    // start-host stop: the modules stop, the service ends, nothing is left running.
    EXPECT_EQ(zeltest::RunProgram(kStartHost, {"stop", "--root", root()}), 0);
    EXPECT_FALSE(Alive(pid));
    EXPECT_FALSE(std::filesystem::exists(Path("host/pid")));
    EXPECT_NE(zeltest::RunProgram(kStartHost, {"status", "--root", root()}), 0);
    EXPECT_EQ(copies.Count(), static_cast<size_t>(2 * kBurst));  // none answered twice
    EXPECT_EQ(Count("initialize"), 1u);
    EXPECT_EQ(Trace().back(), "destroy");
}

TEST_F(HostServiceTest, AFailedStartRetriesOnTheNextTriggerAndAnUnloadedModuleLoadsAgain) {
    Touch("gate");
    Touch("fail");
    ASSERT_EQ(StartHost(), 0);
    const TidewireHandle bus = Open();
    EXPECT_EQ(Ask(bus, u"one"), "0|brantock.trigger.failed|TestModule");
    EXPECT_EQ(Ask(bus, u"two"), "0|brantock.test.echo.reply|svc:two");

    TidewireMessageHeader header = keelbasetest::Template();
    ASSERT_EQ(lib_->publish(bus, &header, u"brantock.test.unload", u"test", u""), 0u);
    ASSERT_TRUE(WaitUntil([&] { return Count("destroy") == 2; }));
    EXPECT_EQ(Ask(bus, u"three"), "0|brantock.test.echo.reply|svc:three");
    EXPECT_EQ(Count("initialize"), 3u);
    EXPECT_EQ(Count("start-failed"), 1u);
}

// The service holds the module host's running mark while its modules run, so the runner can tell
// a stopped host from a slow one: there is none before it starts, none once it stopped, and none
// after it was killed (a holder that died leaves no mark behind).
TEST_F(HostServiceTest, TheServiceHoldsTheHostsRunningMarkOnlyWhileItRuns) {
    Touch("gate");
    EXPECT_EQ(Ostrand::OpenHostRunningMark(), DWORD(ERROR_FILE_NOT_FOUND));
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        std::string output;
        ASSERT_EQ(StartHost(&output), 0) << output;
        ASSERT_EQ(output.rfind("pid=", 0), 0u) << output;
        const std::string pid = output.substr(4, output.find('\n') - 4);
        EXPECT_EQ(Ostrand::OpenHostRunningMark(), DWORD(ERROR_SUCCESS));
        if (killed) {
            ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
            ASSERT_TRUE(WaitUntil([&] { return !Alive(pid); }));
        } else {
            EXPECT_EQ(zeltest::RunProgram(kStartHost, {"stop", "--root", root()}), 0);
        }
        EXPECT_EQ(Ostrand::OpenHostRunningMark(), DWORD(ERROR_FILE_NOT_FOUND));
    }
}

TEST_F(HostServiceTest, AServiceThatCannotRunEndsWithOneBeforeItIsReady) {
    std::ofstream(Path("broken.xml")) << "<Application appcode='X'><Modules></Application>";
    struct Case {
        const char* label;
        std::string config;
        bool withBus;
        bool withInstallFolder;
        std::string says;  // what its standard error names
    };
    const Case cases[] = {
        {"no configuration file", Path("missing.xml"), true, true,
         "missing.xml cannot be read: No such file or directory"},
        {"not a configuration", Path("broken.xml"), true, true,
         "broken.xml cannot be used: it is not an application configuration"},
        {"no install folder value", Path("host.xml"), true, false,
         "host.xml cannot be used: the platform's install folder is not in the registry "
         "(HKLM\\SOFTWARE\\Quillon\\Keelbase has no \"Install Dir\" value"},
        {"no bus", Path("host.xml"), false, true, "no bus answers on this machine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.withBus) {
            daemon_.reset();
        }
        if (!c.withInstallFolder) {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Keelbase", 0,
                                    KEY_SET_VALUE, &key),
                      ERROR_SUCCESS);
            EXPECT_EQ(RegDeleteValueW(key, u"Install Dir"), ERROR_SUCCESS);
            RegCloseKey(key);
        }
        const auto run = zeltest::RunProgramCaptured(
            kHostProgram, {"--config", c.config, "--ready-file", Path("ready")});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(Path("ready")));
        if (!c.withInstallFolder) {
            ASSERT_TRUE(InstallBusLibrary(root() + "/Keelbase"));
        }
    }
    // start-host reports the failure with the end of the service's log.
    std::string output;
    const std::string noInput;
    EXPECT_EQ(zeltest::RunProgram(kStartHost, {"start", "--root", root()}, &output, &noInput), 1);
    EXPECT_NE(output.find("did not start"), std::string::npos) << output;
    EXPECT_NE(output.find("keelbase-host:"), std::string::npos) << output;
    // And the bus's own word on why: none runs.
    EXPECT_NE(output.find("the machine's bus is not whole: start-bus: no bus runs for"),
              std::string::npos)
        << output;
    EXPECT_NE(zeltest::RunProgram(kStartHost, {"status", "--root", root()}), 0);
}

// A hosted module's bus handle whose connection is closed as the daemon would close it (at the
// service's descriptor limit, say) has lost the bus: the service ends with 1 and says why, as it
// does when its own watch sees the bus go, rather than run on with a module that hears nothing.
TEST_F(HostServiceTest, AHostedHandleThatLosesALinkEndsTheServiceWithItsReason) {
    Touch("gate");
    const std::string config = Path("host.xml");
    const std::string trace = "trace=" + Path("trace.txt");
    // The shared bus's socket, as its address names it ("unix:path=<socket>").
    std::string address;
    std::getline(std::ifstream(root() + "/bus/address"), address);
    ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
    const std::string closeLink =
        "closeLink=" + address.substr(10, address.find(',') == std::string::npos
                                              ? std::string::npos
                                              : address.find(',') - 10);
    const std::string ready = Path("ready");
    const std::string log = Path("host.log");
    zeltest::ForkedProcess host([&](zeltest::ForkedProcess&) {
        FILE* err = std::freopen(log.c_str(), "a", stderr);
        (void)err;
        ::execl(kHostProgram.c_str(), kHostProgram.c_str(), "--config", config.c_str(), "--param",
                "reply=svc", "--param", trace.c_str(), "--param", closeLink.c_str(), "--ready-file",
                ready.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    const auto hostLog = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready) || host.Poll(); }));
    ASSERT_TRUE(std::filesystem::exists(ready)) << hostLog();

    // The request loads the module, whose start closes its own handle's link.
    Recorder reply;
    TidewireMessageHeader header = keelbasetest::Template();
    const TidewireHandle bus = Open();
    ASSERT_EQ(lib_->request(bus, 1, &reply, &Recorder::OnReply, &header, u"brantock.test.echo",
                            u"test", u"x", 20000),
              0u);
    ASSERT_TRUE(WaitUntil([&] { return Count("link-closed") == 1 || host.Poll(); })) << hostLog();
    EXPECT_EQ(Count("link-closed"), 1u);

    std::optional<int> ended;
    for (int i = 0; i < 1200 && !(ended = host.Poll()); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
        host.Kill();
        host.Join();
    }
    EXPECT_EQ(ended, std::optional<int>(1)) << hostLog();
    EXPECT_NE(hostLog().find("keelbase-host: a hosted bus handle lost the bus (the bus closed this "
                             "handle's connection): stopping"),
              std::string::npos)
        << hostLog();
}

// A module whose library is in none of the search paths leaves the others running; start-host
// starts the service all the same and names the missing file and where it was looked for.
TEST_F(HostServiceTest, StartHostNamesAModuleFileItCouldNotFind) {
    std::ofstream(Path("gone.xml"))
        << "<Application appcode='TEST'><Modules>"
           "<Module name='Gone' binary_file='GoneModule.so' start_type='delayed'/>"
           "</Modules></Application>";
    const auto run = zeltest::RunProgramCaptured(
        kStartHost, {"start", "--root", root(), "--config", Path("gone.xml")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("pid="), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("start-host: the module host runs, but not every module started"),
              std::string::npos)
        << run.err;
    const size_t named =
        run.err.find("module Gone: GoneModule.so is in none of the application's search paths (");
    ASSERT_NE(named, std::string::npos) << run.err;
    const std::string looked = run.err.substr(named, run.err.find('\n', named) - named);
    EXPECT_NE(looked.find(std::filesystem::path(kHostProgram).parent_path().string()),
              std::string::npos)
        << looked;
    EXPECT_NE(looked.find(root() + "/Keelbase"), std::string::npos) << looked;
}

// Whatever the service writes to its standard error, host/log and its one rotation stay within
// their bound (here 16 kB each, and a piece of the writer's), and the service's last lines at
// its stop are in the log when start-host stop returns.
TEST_F(HostServiceTest, TheServicesLogStaysWithinItsBoundWhateverItWrites) {
    const auto started = zeltest::RunProgramCaptured(
        kStartHost, {"start", "--root", root(), "--config", Path("host.xml")},
        {"ZEL_LOG_MAX_BYTES=16384"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    const size_t at = started.out.find("pid=");
    ASSERT_NE(at, std::string::npos) << started.out;
    const std::string pid = started.out.substr(at + 4, started.out.find('\n', at) - at - 4);
    {
        // 2 MB more on the service's own standard error, as a flood of its log lines would be.
        std::ofstream flood("/proc/" + pid + "/fd/2");
        ASSERT_TRUE(flood.good());
        for (int i = 0; i < 40000; ++i) {
            flood << "flood line " << i << " of what a service was made to log\n";
        }
    }
    EXPECT_EQ(zeltest::RunProgram(kStartHost, {"stop", "--root", root()}), 0);
    const std::string log = Path("host/log");
    EXPECT_LE(std::filesystem::file_size(log), 2u * 16384);
    EXPECT_LE(std::filesystem::file_size(log + ".1"), 2u * 16384);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("flood line 39999 of what"), std::string::npos);
    EXPECT_NE(text.find("keelbase-host: stopped\n"), std::string::npos) << text.substr(0, 200);
}

// The start warns when the machine root's volume keeps no blocks for root (as tmpfs), where
// another user may fill the disk the service writes to; a volume with reserved blocks gets no
// warning. Asked of the function start-host calls, for the test's own volume and /dev/shm.
TEST(StartHostVolumeTest, WarnsWhenTheRootsVolumeKeepsNoBlocksForRoot) {
    const std::string toolScript =
        std::filesystem::path(kStartHost).parent_path().string() + "/zel-tool.sh";
    const zeltest::MachineRoot machine;
    int checked = 0;
    for (const std::string& folder : {machine.path(), std::string("/dev/shm")}) {
        SCOPED_TRACE(folder);
        struct statvfs volume {};
        if (::statvfs(folder.c_str(), &volume) != 0) {
            continue;  // a machine without /dev/shm
        }
        ++checked;
        const bool reserved = volume.f_bfree != volume.f_bavail || volume.f_bfree == 0;
        const zeltest::ProgramResult run = zeltest::RunProgramCaptured(
            "/bin/bash",
            {"-c", ". \"$0\" && zel_warn_no_root_reserve start-host \"$1\"", toolScript, folder});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "");
        if (reserved) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err.rfind("start-host: warning: the volume of " + folder, 0), 0u)
                << run.err;
            EXPECT_NE(run.err.find("keeps no blocks for root"), std::string::npos) << run.err;
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace brantocktest

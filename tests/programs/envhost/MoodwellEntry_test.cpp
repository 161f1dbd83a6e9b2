// The state host's run with its module manager, install folder and secure library search
// replaced: every path's log lines and exit code, and the logger identity it sets first.
#include "programs/envhost/MoodwellEntry.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <zelmachine.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/LogSink.h"
#include "diagnostics/process/CModuleLogger.h"
#include "diagnostics/testing/LogCapture.h"
#include "support/MachineRootFixture.h"
#include "support/ForkedProcess.h"
#include "support/InstallDir.h"
#include "support/RecordingModuleManager.h"

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;
using ETWLogging::LevelWarning;

using zeltest::HostRecord;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // test paths are ASCII
}

// A machine whose install folder holds the host's configuration (unless a test removes it).
class MoodwellTest : public zeltest::MachineTest {
protected:
    // The machine is set up first, then the install folder value is pointed at the fixture root
    // with a trailing slash, and the configuration is written last. If either setup call fails,
    // the ASSERT ends the test before its body runs.
    void SetUp() override {
        ASSERT_EQ(ERROR_SUCCESS, ZelSetUpMachine());
        ASSERT_EQ(ERROR_SUCCESS,
                  zeltest::SetInstallDir(u"SOFTWARE\\QUILLON\\KEELBASE", root() + "/"));
        WriteConfiguration();
    }

    // Writes a single module, MoodwellPublisher. The hosted test checks that this one module
    // reaches the module manager's recorded configuration.
    void WriteConfiguration() {
        std::ofstream(root() + "/Moodwell.xml")
            << "<Application appcode='Moodwell'><Modules><Module name='MoodwellPublisher' "
               "binary_file='MoodwellPublisher.so' binary_path='$(App.Folder)'/></Modules>"
               "</Application>";
    }

    // Each lambda captures this and reads the public fields when RunMoodwell calls it, so a case
    // can change a field at any point before the run.
    Quillon::ZEL::MoodwellParts Parts() {
        Quillon::ZEL::MoodwellParts parts;
        parts.enableSecureDllSearch = [this] { return secureSearch; };
        // A lookup that gives an empty folder counts as failed, so clearing installDir takes the
        // "no install folder" path.
        parts.installDir = [this](std::u16string& folder) {
            folder = installDir;
            return !folder.empty();
        };
        // A null return stands for a module manager that cannot be had. Otherwise the call is
        // counted, and the recording manager is built from host and the two statuses, so host
        // shows afterwards what the run did.
        parts.moduleManager = [this]() -> std::unique_ptr<Ostrand::ModuleManager> {
            if (noManager) {
                return nullptr;
            }
            ++managersMade;
            return std::make_unique<zeltest::RecordingModuleManager>(host, initStatus, startStatus);
        };
        return parts;
    }

public:  // what a case changes
    std::string Root() const { return root(); }
    bool secureSearch = true;
    // Set from root() when the fixture is constructed. Cases that clear it restore it with the
    // same expression.
    std::u16string installDir = Wide(root());
    Ostrand::ModuleStatus initStatus = 0;
    Ostrand::ModuleStatus startStatus = 0;
    bool noManager = false;
    // Lets the folder and configuration failures prove that they stop before any manager is asked
    // for.
    int managersMade = 0;
    std::shared_ptr<HostRecord> host = std::make_shared<HostRecord>();
    ETWLogging::testing::LogCapture log;
};

TEST_F(MoodwellTest, HostsThePublisherUntilItUnloadsThenStops) {
    EXPECT_EQ(Quillon::ZEL::RunMoodwell(Parts()), 0);
    EXPECT_EQ((std::vector<std::string>{"initialize", "start", "wait", "stop", "destroy"}),
              host->calls);
    EXPECT_TRUE(host->parameters.empty());
    ASSERT_TRUE(host->config);
    ASSERT_EQ(host->config->modules.size(), 1u);
    EXPECT_EQ(host->config->modules[0].name, u"MoodwellPublisher");
    EXPECT_TRUE(log.Contains(
        LevelNormal, u"Add config file path to module params, " + Wide(root()) + u"/Moodwell.xml"));
    EXPECT_TRUE(log.Contains(LevelNormal, u"Wait until all the loaded modules call unload()"));
    EXPECT_TRUE(log.Contains(LevelNormal, u"Exit."));
    // Secure search succeeds by default, so no error line may mention KB2533623.
    EXPECT_FALSE(log.Contains(LevelError, u"KB2533623"));
}

TEST_F(MoodwellTest, WithoutAnInstallFolderOrConfigurationNoManagerIsMade) {
    installDir.clear();
    EXPECT_EQ(Quillon::ZEL::RunMoodwell(Parts()), 0);
    EXPECT_TRUE(log.Contains(LevelWarning, u"Failed to get ZEL install directory."));
    EXPECT_TRUE(log.Contains(LevelNormal, u"Exit."));
    EXPECT_EQ(managersMade, 0);

    // Clearing the capture keeps the second run's checks from matching lines written by the first
    // run.
    log.Clear();
    installDir = Wide(root());
    ASSERT_EQ(0, std::remove((root() + "/Moodwell.xml").c_str()));
    EXPECT_EQ(Quillon::ZEL::RunMoodwell(Parts()), 0);
    EXPECT_TRUE(log.Contains(LevelError, u"Could not read file"));
    EXPECT_TRUE(log.Contains(LevelWarning, u"Failed to get appConfig instance"));
    EXPECT_TRUE(log.Contains(LevelNormal, u"Exit."));
    EXPECT_EQ(managersMade, 0);
}

TEST_F(MoodwellTest, ARefusedInitializeOrStartIsTheExitCodeAndNothingIsStopped) {
    // A refused start makes the status the exit code. wait and stop are skipped, but destroy still
    // runs.
    startStatus = 0x80000002;
    EXPECT_EQ(static_cast<DWORD>(Quillon::ZEL::RunMoodwell(Parts())), 0x80000002u);
    EXPECT_TRUE(log.Contains(LevelError, u"Module start failed. MODULE_STATUS_UNSUCCESSFUL"));
    EXPECT_EQ((std::vector<std::string>{"initialize", "start", "destroy"}), host->calls);
    EXPECT_TRUE(log.Contains(LevelNormal, u"Exit."));

    // host keeps recording across runs, so its calls are cleared. startStatus is still failing,
    // but initialize now fails first, so start is never reached and the exit code is the
    // initialize status.
    host->calls.clear();
    initStatus = 0x8000000A;
    EXPECT_EQ(static_cast<DWORD>(Quillon::ZEL::RunMoodwell(Parts())), 0x8000000Au);
    EXPECT_TRUE(log.Contains(LevelError, u"Manager initialize failed. MODULE_STATUS_NOT_FOUND"));
    EXPECT_EQ((std::vector<std::string>{"initialize", "destroy"}), host->calls);
}

// Several of these runs end with 0, as the system's callers expect; the program still says why
// the modules did not run.
TEST_F(MoodwellTest, EveryRunThatDidNotHostTheModulesSaysWhy) {
    // Each row names a setup applied after the loop's reset, the exit code expected, and the start
    // of the reason RunMoodwell reports; an empty reason means the run hosted the modules.
    const struct {
        const char* label;
        void (*arrange)(MoodwellTest&);
        int exitCode;
        std::u16string failure;
    } cases[] = {
        {"hosted", [](MoodwellTest&) {}, 0, u""},
        {"no install folder", [](MoodwellTest& t) { t.installDir.clear(); }, 0,
         u"Failed to get ZEL install directory. (HKLM\\Software\\Quillon\\ZEL, \"Install Dir\")"},
        {"no configuration",
         [](MoodwellTest& t) { std::remove((t.Root() + "/Moodwell.xml").c_str()); }, 0,
         u"Failed to get appConfig instance ("},
        {"no module manager", [](MoodwellTest& t) { t.noManager = true; }, 0,
         u"The module manager (Brantock.so) is not available."},
        {"start refused", [](MoodwellTest& t) { t.startStatus = 0x80000002; },
         static_cast<int>(0x80000002u), u"Module start failed. MODULE_STATUS_UNSUCCESSFUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every row resets these fields and rewrites the configuration, because an earlier row may
        // have cleared the folder, removed the file, or set a failure.
        installDir = Wide(root());
        WriteConfiguration();
        noManager = false;
        startStatus = 0;
        c.arrange(*this);
        // Starting from "unset" shows that RunMoodwell writes the reason on success as well,
        // clearing it to empty.
        std::u16string failure = u"unset";
        EXPECT_EQ(Quillon::ZEL::RunMoodwell(Parts(), &failure), c.exitCode);
        if (c.failure.empty()) {
            EXPECT_EQ(failure, u"");
        } else {
            // rfind from position 0 can only match at the start, so this is a prefix check. The
            // configuration row, for example, pins down only "Failed to get appConfig instance (".
            EXPECT_EQ(failure.rfind(c.failure, 0), 0u)
                << std::string(failure.begin(), failure.end());
        }
    }
}

TEST_F(MoodwellTest, AMissingSecureSearchIsLoggedAndTheRunGoesOn) {
    // Failing secure search is logged at error level, but hosting goes on with the full call
    // order.
    secureSearch = false;
    EXPECT_EQ(Quillon::ZEL::RunMoodwell(Parts()), 0);
    EXPECT_TRUE(log.Contains(LevelError,
                             u"Failed to Initialize Secure DLL loading, KB2533623 might not be "
                             u"installed, continue..."));
    EXPECT_EQ((std::vector<std::string>{"initialize", "start", "wait", "stop", "destroy"}),
              host->calls);
}

TEST_F(MoodwellTest, TheHostNamesItsLogBeforeTheSecureSearchCanLog) {
    // In a child of its own, whose process logger is built by the first line logged: the one
    // the secure search writes when it fails.
    std::fflush(stdout);
    std::fflush(stderr);
    // The flushes above keep buffered output from being written again by the child. In the child,
    // clearing the sink hook means the first ZEL_LOG, the one inside the secure search, builds the
    // process logger; its name is Moodwell only if RunMoodwell set the name before calling the
    // secure search.
    zeltest::ForkedProcess child([this](zeltest::ForkedProcess&) {
        ETWLogging::SetLogSinkHook(nullptr);
        auto parts = Parts();
        parts.enableSecureDllSearch = [] {
            ZEL_LOG(LevelError, u"Test::SecureSearch", u"the secure search logs first");
            return false;
        };
        // A non-zero exit adds one failure, and a missing logger or a wrong log name adds another.
        // The child exits 0 only if neither happened, and Join returns that exit code.
        int failures = Quillon::ZEL::RunMoodwell(parts) != 0;
        ETWLogging::CLoggingIf* logger = ETWLogging::CModuleLogger::Instance()->Logger();
        std::u16string name;
        failures += logger == nullptr || logger->GetLogName(name) != u"Moodwell";
        return failures == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.Join(), 0);
}

}  // namespace

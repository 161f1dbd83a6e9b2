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

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;
using ETWLogging::LevelWarning;

struct HostRecord {
    std::vector<std::string> calls;
    Ostrand::ModuleParameters parameters;
    std::shared_ptr<Ostrand::AppConfig> config;
};

// A module manager that records the host's calls and answers the scripted statuses.
class RecordingManager : public Ostrand::ModuleManager {
public:
    RecordingManager(std::shared_ptr<HostRecord> record, Ostrand::ModuleStatus initStatus,
                     Ostrand::ModuleStatus startStatus)
        : record_(std::move(record)), initStatus_(initStatus), startStatus_(startStatus) {}
    ~RecordingManager() override { record_->calls.push_back("destroy"); }

    Ostrand::ModuleStatus initialize(std::shared_ptr<Ostrand::AppConfig> config,
                                     const Ostrand::ModuleParameters& parameters) override {
        record_->config = std::move(config);
        record_->parameters = parameters;
        return Call("initialize", initStatus_);
    }
    Ostrand::ModuleStatus start() override { return Call("start", startStatus_); }
    Ostrand::ModuleStatus stop() override { return Call("stop", 0); }
    Ostrand::ModuleStatus wait() override { return Call("wait", 0); }
    Ostrand::ModuleStatus addModule(const Ostrand::ModuleDescription&) override { return Other(); }
    Ostrand::ModuleStatus addModuleList(const std::vector<Ostrand::ModuleDescription>&,
                                        Ostrand::ModuleStatusList&) override {
        return Other();
    }
    Ostrand::ModuleStatus loadModule(const Ostrand::ModuleDescription&) override { return Other(); }
    Ostrand::ModuleStatus loadModuleList(const std::vector<Ostrand::ModuleDescription>&,
                                         Ostrand::ModuleStatusList&) override {
        return Other();
    }
    Ostrand::ModuleStatus unloadModule(const std::u16string&, uint8_t) override { return Other(); }
    Ostrand::ModuleStatus purgeModule(const std::u16string&, uint8_t) override { return Other(); }
    std::shared_ptr<Ostrand::MessageBus> createMessageBusBridge(
        const std::u16string&, std::shared_ptr<Ambertide::IOCContainer>) override {
        return nullptr;
    }

private:
    Ostrand::ModuleStatus Call(const char* name, Ostrand::ModuleStatus status) {
        record_->calls.push_back(name);
        return status;
    }
    Ostrand::ModuleStatus Other() { return Call("other", 0x80000002); }

    std::shared_ptr<HostRecord> record_;
    Ostrand::ModuleStatus initStatus_;
    Ostrand::ModuleStatus startStatus_;
};

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // test paths are ASCII
}

// A machine whose install folder holds the host's configuration (unless a test removes it).
class MoodwellTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ERROR_SUCCESS, ZelSetUpMachine());
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QUILLON\\KEELBASE",
                                                 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
        const std::u16string folder = Wide(root() + "/");
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key, u"Install Dir", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t))));
        RegCloseKey(key);
        std::ofstream(root() + "/Moodwell.xml")
            << "<Application appcode='Moodwell'><Modules><Module name='MoodwellPublisher' "
               "binary_file='MoodwellPublisher.so' binary_path='$(App.Folder)'/></Modules>"
               "</Application>";
    }

    Quillon::ZEL::MoodwellParts Parts() {
        Quillon::ZEL::MoodwellParts parts;
        parts.enableSecureDllSearch = [this] { return secureSearch; };
        parts.installDir = [this](std::u16string& folder) {
            folder = installDir;
            return !folder.empty();
        };
        parts.moduleManager = [this]() -> std::unique_ptr<Ostrand::ModuleManager> {
            ++managersMade;
            return std::make_unique<RecordingManager>(host, initStatus, startStatus);
        };
        return parts;
    }

    bool secureSearch = true;
    std::u16string installDir = Wide(root());
    Ostrand::ModuleStatus initStatus = 0;
    Ostrand::ModuleStatus startStatus = 0;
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
    EXPECT_FALSE(log.Contains(LevelError, u"KB2533623"));
}

TEST_F(MoodwellTest, WithoutAnInstallFolderOrConfigurationNoManagerIsMade) {
    installDir.clear();
    EXPECT_EQ(Quillon::ZEL::RunMoodwell(Parts()), 0);
    EXPECT_TRUE(log.Contains(LevelWarning, u"Failed to get ZEL install directory."));
    EXPECT_TRUE(log.Contains(LevelNormal, u"Exit."));
    EXPECT_EQ(managersMade, 0);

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
    startStatus = 0x80000002;
    EXPECT_EQ(static_cast<DWORD>(Quillon::ZEL::RunMoodwell(Parts())), 0x80000002u);
    EXPECT_TRUE(log.Contains(LevelError, u"Module start failed. MODULE_STATUS_UNSUCCESSFUL"));
    EXPECT_EQ((std::vector<std::string>{"initialize", "start", "destroy"}), host->calls);
    EXPECT_TRUE(log.Contains(LevelNormal, u"Exit."));

    host->calls.clear();
    initStatus = 0x8000000A;
    EXPECT_EQ(static_cast<DWORD>(Quillon::ZEL::RunMoodwell(Parts())), 0x8000000Au);
    EXPECT_TRUE(log.Contains(LevelError, u"Manager initialize failed. MODULE_STATUS_NOT_FOUND"));
    EXPECT_EQ((std::vector<std::string>{"initialize", "destroy"}), host->calls);
}

TEST_F(MoodwellTest, AMissingSecureSearchIsLoggedAndTheRunGoesOn) {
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
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ETWLogging::SetLogSinkHook(nullptr);
        auto parts = Parts();
        parts.enableSecureDllSearch = [] {
            ZEL_LOG(LevelError, u"Test::SecureSearch", u"the secure search logs first");
            return false;
        };
        int failures = Quillon::ZEL::RunMoodwell(parts) != 0;
        ETWLogging::CLoggingIf* logger = ETWLogging::CModuleLogger::Instance()->Logger();
        std::u16string name;
        failures += logger == nullptr || logger->GetLogName(name) != u"Moodwell";
        ::_exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

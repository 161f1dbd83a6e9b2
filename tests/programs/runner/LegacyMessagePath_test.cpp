#include "programs/runner/LegacyMessagePath.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <vector>

#include <windows.h>
#include <zelmachine.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/time/testing/FakeClock.h"
#include "messaging/product/SecureKernelObjects.h"
#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"
#include "support/InstallDir.h"
#include "support/OtherUser.h"
#include "support/RecordingModuleManager.h"

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;
using Messaging::Utilities::kAbortEventName;
using Quillon::ZEL::CLegacyMessagePath;

using zeltest::HostRecord;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // test paths are ASCII
}

// A legacy track in a fresh machine whose install folder holds a Gathwick.xml (unless a test
// removes it) and whose module manager records what it is asked.
class LegacyPathTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ERROR_SUCCESS, ZelSetUpMachine());
        // The platform's folder, which the configuration's default search path names.
        ASSERT_EQ(ERROR_SUCCESS,
                  zeltest::SetInstallDir(u"SOFTWARE\\QUILLON\\KEELBASE", root() + "/"));
        std::ofstream(root() + "/Gathwick.xml")
            << "<Application appcode='ZEL'><Modules><Module name='Gathwick' "
               "binary_file='Gathwick.so' binary_path='" +
                   root() + "'/></Modules></Application>";
    }

    CLegacyMessagePath Path(Ostrand::ModuleStatus startStatus = 0) {
        CLegacyMessagePath::Seams seams;
        seams.clock = clock;
        seams.moduleManager = [this, startStatus]() -> std::unique_ptr<Ostrand::ModuleManager> {
            ++managersMade;
            return std::make_unique<zeltest::RecordingModuleManager>(host, 0, startStatus);
        };
        seams.installDir = [this](std::u16string& folder) {
            folder = installDir;
            return !folder.empty();
        };
        return CLegacyMessagePath(seams);
    }

    // Records the sleeps asked for instead of sleeping.
    std::shared_ptr<Ambertide::testing::FakeClock> clock =
        Ambertide::testing::FakeClock::AdvancingOnWait();
    std::shared_ptr<HostRecord> host = std::make_shared<HostRecord>();
    int managersMade = 0;
    std::u16string installDir = Wide(root());
    ETWLogging::testing::LogCapture log;
};

TEST_F(LegacyPathTest, HostsTheModuleWithTheWholeCommandLine) {
    const std::u16string line = u"/application_id:app1 /category_name:cleanup_tips";
    EXPECT_TRUE(Path().ProcessMessage(line));
    EXPECT_EQ((std::vector<std::string>{"initialize", "start", "wait", "stop", "destroy"}),
              host->calls);
    EXPECT_EQ((Ostrand::ModuleParameters{{u"cmdLine_In", line}}), host->parameters);
    ASSERT_TRUE(host->config);
    EXPECT_TRUE(
        log.Contains(LevelNormal, u"Path of config file " + Wide(root()) + u"\\Gathwick.xml"));
    EXPECT_TRUE(
        log.Contains(LevelError, u"Category mutex not configured. Ignoring samecategory check"));
    EXPECT_TRUE(log.Contains(LevelInformation, u"Previous instance exited. Proceeding execution"));
    EXPECT_TRUE(clock->Sleeps().empty());
}

TEST_F(LegacyPathTest, FailuresBeforeTheModuleRuns) {
    // A refused start: no wait, no stop.
    EXPECT_FALSE(Path(MODULE_STATUS_UNSUCCESSFUL).ProcessMessage(u"/application_id:app1"));
    EXPECT_EQ((std::vector<std::string>{"initialize", "start", "destroy"}), host->calls);

    std::filesystem::remove(root() + "/Gathwick.xml");
    EXPECT_FALSE(Path().ProcessMessage(u"/application_id:app1"));
    EXPECT_TRUE(log.Contains(LevelError, u"Could not read file"));
    EXPECT_TRUE(log.Contains(LevelError, u"Failed to get appConfig instance"));
    EXPECT_EQ(1, managersMade);

    installDir.clear();
    EXPECT_FALSE(Path().ProcessMessage(u"/application_id:app1"));
    EXPECT_TRUE(log.Contains(LevelError, u"Failed to get ZEL install directory."));
    EXPECT_EQ(1, managersMade);
}

TEST_F(LegacyPathTest, ALineWithACommaIsRefusedBeforeAnythingIsHeldOrHosted) {
    // The module would split each of these and run one piece of it.
    const std::u16string lines[] = {
        u"/application_id:a /category_name:x,y /environment_event:user_unlocked",
        u"/application_id:a,",
        u",/application_id:a",
        u"/application_id:a /message_id:m,m",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        log.Clear();
        EXPECT_FALSE(Path().ProcessMessage(line));
        EXPECT_TRUE(log.Contains(LevelError,
                                 u"A command line with a comma cannot be handed to the "
                                 u"retrieval module. Halting the execution"));
        // Neither the category nor the instance objects were looked at.
        EXPECT_FALSE(log.Contains(LevelError, u"Category mutex not configured"));
        EXPECT_FALSE(log.Contains(LevelInformation, u"Waiting for Abort/Previous instance"));
    }
    EXPECT_EQ(0, managersMade);
    EXPECT_TRUE(host->calls.empty());

    // A cleanup it serves is still a cleanup.
    EXPECT_TRUE(Path().ProcessMessage(u"/mode:cleanup /note:a,b"));
    EXPECT_TRUE(log.Contains(LevelNormal, u"Cleanup command processed."));
    EXPECT_EQ(0, managersMade);
}

TEST_F(LegacyPathTest, NoModuleManager) {
    CLegacyMessagePath::Seams seams;
    seams.installDir = [this](std::u16string& folder) {
        folder = installDir;
        return true;
    };
    seams.moduleManager = [] { return std::unique_ptr<Ostrand::ModuleManager>(); };
    EXPECT_FALSE(CLegacyMessagePath(seams).ProcessMessage(u"/application_id:app1"));
    EXPECT_TRUE(log.Contains(LevelError, u"Failed to get ModuleManagerClient instance"));
}

TEST_F(LegacyPathTest, CategoryMutexFollowsTheEnvironmentEvent) {
    const struct {
        std::u16string line;
        std::u16string name;
    } cases[] = {
        {u"/application_id:a /environment_event:context_change",
         Quillon::ZEL::kContextChangeMutexName},
        {u"/application_id:a /environment_event:policy_refresh",
         Quillon::ZEL::kPolicyRefreshMutexName},
        {u"/application_id:a /environment_event:context_change|policy_refresh",
         Quillon::ZEL::kPolicyRefreshMutexName},
        {u"/application_id:a /category_name:context_change", u""},
        {u"/application_id:a /environment_event:Context_Change", u""},
        {u"/application_id:a", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, Path().GetCategoryMutexName(c.line));
    }
}

TEST_F(LegacyPathTest, ASecondRunOfTheSameCategoryEndsAtOnce) {
    HANDLE held = nullptr;
    DWORD status = 0;
    ASSERT_EQ(0u, Messaging::Utilities::CreateSecureMutex(Quillon::ZEL::kContextChangeMutexName,
                                                          false, held, status, false, SYNCHRONIZE));
    EXPECT_TRUE(Path().ProcessMessage(u"/application_id:a /environment_event:context_change"));
    EXPECT_TRUE(log.Contains(LevelInformation, u"Same category instance is already running."));
    EXPECT_TRUE(log.Contains(LevelInformation,
                             u"Same category instance is already running. Halting the execution"));
    EXPECT_EQ(0, managersMade);
    // Another category is not held back.
    EXPECT_TRUE(Path().ProcessMessage(u"/application_id:a /environment_event:policy_refresh"));
    EXPECT_EQ(1, managersMade);
    CloseHandle(held);
}

TEST_F(LegacyPathTest, CleanupWithNoRunAlive) {
    EXPECT_TRUE(Path().ProcessMessage(u"cleanup"));
    EXPECT_TRUE(log.Contains(LevelInformation, u"No instance running to ABORT. exiting"));
    EXPECT_TRUE(log.Contains(LevelNormal, u"Cleanup command processed."));
    EXPECT_TRUE(clock->Sleeps().empty());
    EXPECT_EQ(0, managersMade);
    // The event it created is gone again, so a later run is not aborted.
    EXPECT_TRUE(Path().ProcessMessage(u"/application_id:a"));
    EXPECT_EQ(1, managersMade);
}

TEST_F(LegacyPathTest, CleanupSignalsTheRunsAndPausesThroughTheSeam) {
    HANDLE waiting = nullptr;
    ASSERT_EQ(0u, Messaging::Utilities::CreateSecureEvent(kAbortEventName, waiting));
    EXPECT_TRUE(Path().ProcessMessage(u"/mode:cleanup"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiting, 0));
    EXPECT_EQ(std::vector<DWORD>{3000}, clock->Sleeps());
    EXPECT_TRUE(
        log.Contains(LevelInformation, u"Successfully signalled ABORT event. Going to sleep"));
    EXPECT_TRUE(log.Contains(LevelInformation, u"Sleep complete. Assuming all instance exited"));

    // While the signalled event lives, a run ends without hosting.
    EXPECT_FALSE(Path().ProcessMessage(u"/application_id:a"));
    EXPECT_TRUE(log.Contains(LevelInformation, u"Instance aborted due to cleanup command"));
    EXPECT_EQ(0, managersMade);
    CloseHandle(waiting);
}

TEST_F(LegacyPathTest, ARunWhoseOwnerEndedSeesTheMutexAbandoned) {
    zeltest::ForkedProcess owner([](zeltest::ForkedProcess& self) {
        HANDLE mutex = nullptr;
        DWORD status = 0;
        if (Messaging::Utilities::CreateSecureMutex(Quillon::ZEL::kInstanceMutexName, false, mutex,
                                                    status, false, SYNCHRONIZE) != 0 ||
            WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) {
            return 1;
        }
        self.Report();
        self.WaitForGo();
        return 0;  // ends owning the mutex
    });
    ASSERT_EQ('r', owner.AwaitReport());
    // Held here too, so the mutex outlives its owner.
    HANDLE held = nullptr;
    DWORD status = 0;
    ASSERT_EQ(0u, Messaging::Utilities::CreateSecureMutex(Quillon::ZEL::kInstanceMutexName, false,
                                                          held, status, false, SYNCHRONIZE));
    EXPECT_EQ(1631u, status);
    owner.Go();
    ASSERT_EQ(0, owner.Join());
    EXPECT_TRUE(Path().ProcessMessage(u"/application_id:a"));
    EXPECT_TRUE(log.Contains(LevelError, u"Unexpected wait result 129 error: "));
    EXPECT_EQ(1, managersMade);
    CloseHandle(held);
}

// The run's kernel objects are root's alone: another user who comes first can neither create nor
// open the instance mutex, a category mutex or the abort event, so it can hold no run back (a
// held instance mutex would make every later run wait for good, a category mutex would end
// them at once, a signalled abort event would abort them); and while root's run holds them, it
// cannot open them either.
TEST_F(LegacyPathTest, AnotherUserCanNeitherTakeNorHoldTheRunsObjects) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::u16string mutexes[] = {Quillon::ZEL::kInstanceMutexName,
                                      Quillon::ZEL::kContextChangeMutexName,
                                      Quillon::ZEL::kPolicyRefreshMutexName};
    // What the other user obtained, one letter per object: 'm' a mutex, 'e' the event.
    const auto trySquat = [&]() -> std::string {
        std::string got;
        for (const std::u16string& name : mutexes) {
            HANDLE mutex = nullptr;
            DWORD status = 0;
            if (Messaging::Utilities::CreateSecureMutex(name, true, mutex, status, false,
                                                        SYNCHRONIZE) == 0 ||
                CreateMutexW(nullptr, TRUE, name.c_str()) != nullptr ||
                OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()) != nullptr) {
                got += 'm';
            }
        }
        HANDLE event = nullptr;
        if (Messaging::Utilities::CreateSecureEvent(kAbortEventName, event) == 0 ||
            CreateEventW(nullptr, TRUE, TRUE, kAbortEventName) != nullptr ||
            OpenEventW(EVENT_MODIFY_STATE, FALSE, kAbortEventName) != nullptr) {
            got += 'e';
        }
        return got;  // handles obtained stay open until the process ends
    };
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    zeltest::ForkedProcess first([&](zeltest::ForkedProcess& self) {
        if (!zeltest::BecomeNobody()) {
            return 90;
        }
        self.Report(trySquat().empty() ? 'r' : 'x');
        self.WaitForGo();  // holds whatever it got while root runs
        return 0;
    });
    ASSERT_EQ('r', first.AwaitReport());

    // Guarded, so a run held back fails the test instead of hanging it.
    auto run = std::async(std::launch::async, [&] {
        return Path().ProcessMessage(u"/application_id:a /environment_event:policy_refresh");
    });
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(60)));
    EXPECT_TRUE(run.get());
    EXPECT_EQ(1, managersMade);
    EXPECT_FALSE(log.Contains(LevelInformation, u"Same category instance is already running."));
    EXPECT_TRUE(log.Contains(LevelInformation, u"Previous instance exited. Proceeding execution"));
    first.Go();
    EXPECT_EQ(0, first.Join());

    // Root's run holds its objects (as one that is hosting does); the other user opens none.
    HANDLE held[4] = {};
    DWORD status = 0;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(0u, Messaging::Utilities::CreateSecureMutex(mutexes[i], true, held[i], status,
                                                              false, SYNCHRONIZE));
    }
    ASSERT_EQ(0u, Messaging::Utilities::CreateSecureEvent(kAbortEventName, held[3]));
    EXPECT_EQ(0, zeltest::RunAsNobody(root(), [&] { return trySquat().empty() ? 0 : 1; }));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(held[3], 0));  // nobody aborted the run
    for (HANDLE h : held) {
        CloseHandle(h);
    }
}

}  // namespace

// The user-environment check end to end. As root, in session 0, the test runs the real check
// (a bus client subscribed to the state message, the real launch into the user's session) on a
// machine with its private bus, a console session of nobody over a desktop of the test's own,
// the NetworkManager simulator, the OS classes server and an install folder holding Moodwell,
// Moodwell.xml and MoodwellPublisher.so. Moodwell runs as nobody and publishes the state.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <zelmachine.h>

#include "diagnostics/testing/LogCapture.h"
#include "helpers/CRunWinProcessAsUser.h"
#include "framework/bus/MessageBusClient.h"
#include "modules/retrieval/userenvcheck/CUserEnvCheck.h"
#include "support/BusDaemon.h"
#include "support/DesktopSim.h"
#include "support/InstallDir.h"
#include "support/MachineRootFixture.h"
#include "support/MoodwellInstall.h"
#include "support/NetManagerSim.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"
#include "support/RegistryService.h"

namespace {

namespace fs = std::filesystem;
using Quillon::ZEL::CUserEnvCheck;

// Widens each char to one char16_t with no conversion, so it is only right for ASCII text; the
// last test uses it to build the expected error path.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // test paths are ASCII
}

// Every test shares one machine root, and each test's rounds run against the same session 4, bus,
// desktop and network.
class EnvStateEndToEndTest : public zeltest::MachineTest {
protected:
    // The steps run in order: registry, install folders, the bus started for user nobody, the
    // desktop, session 4 on its display, the network simulator, and only then the subscription.
    // The subscription comes last because it needs the bus running.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the check starts Moodwell as the session's user, which needs root";
        }
        ::chmod(root().c_str(), 0755);
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        registry_ = std::make_unique<zeltest::RegistryService>(root());
        ASSERT_TRUE(registry_->started());

        // The platform's folder (bus and module manager libraries) and the product's folder.
        install_ = root() + "/install";
        fs::create_directories(install_);
        ::chmod(install_.c_str(), 0755);
        // The Moodwell files go into install_, which the next lines register as the product's
        // folder; the last test deletes Moodwell from there.
        zeltest::InstallMoodwell(ZEL_PATH_Moodwell, ZEL_PATH_MoodwellPublisher, install_);
        // The platform's folder is the one holding the Tidewire library, given with a trailing
        // slash.
        ASSERT_EQ(ERROR_SUCCESS,
                  zeltest::SetInstallDir(u"SOFTWARE\\QUILLON\\KEELBASE",
                                         fs::path(ZEL_PATH_Tidewire).parent_path().string() + "/"));
        ASSERT_EQ(ERROR_SUCCESS, zeltest::SetInstallDir(u"SOFTWARE\\Quillon\\ZEL", install_));
        ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_regsvr, {"/s", ZEL_PATH_OsClasses}));

        bus_ = std::make_unique<zeltest::BusDaemon>(TIDEWIRE_START_BUS, root(),
                                                    std::vector<std::string>{"--user", "nobody"});
        ASSERT_TRUE(bus_->started());

        const std::string desktopFolder = root() + "/desktop";
        fs::create_directories(desktopFolder);
        ::chmod(desktopFolder.c_str(), 0755);
        desktop_ = std::make_unique<zeltest::DesktopSim>(ZEL_PATH_zel_desktop_sim, desktopFolder);
        std::string why;
        // A desktop that cannot start skips the test with its reason instead of failing it.
        if (!desktop_->Start(&why)) {
            GTEST_SKIP() << why;
        }
        // DISPLAY and XAUTHORITY are read only after the desktop started; TearDown unsets both.
        display_ = ::getenv("DISPLAY");
        xauthority_ = ::getenv("XAUTHORITY");
        AddSession(true);

        network_ = std::make_unique<zeltest::MachineNetwork>(ZEL_PATH_zel_netmanager_sim, root());
        ASSERT_TRUE(network_->ready());

        client_ = Ostrand::MessageBusClient::getInstance();
        ASSERT_NE(client_, nullptr);
        // Each state message received is handed to check_, and the handler returns status 0 for
        // it.
        ASSERT_EQ(0u, client_->subscribe(u"LoggedInUserEnvironmentCheck.Done",
                                         [this](const std::shared_ptr<Ostrand::Message>& message) {
                                             check_.OnUserEnvCheckMsg(*message);
                                             return Ostrand::ModuleStatus{0};
                                         }));
    }
    // The client goes before the bus and the registry, roughly the reverse of SetUp.
    void TearDown() override {
        client_.reset();
        network_.reset();
        desktop_.reset();
        ::unsetenv("DISPLAY");
        ::unsetenv("XAUTHORITY");
        bus_.reset();
        registry_.reset();
    }

    // Overwrites the named file under root/machine on each call, so a later call replaces an
    // earlier setting.
    void MachineFile(const std::string& name, const std::string& text) {
        fs::create_directories(root() + "/machine");
        std::ofstream(root() + "/machine/" + name) << text;
    }
    // Session 4 is removed first, ignoring the result, so a second call (as in the test without a
    // display) re-adds it instead of failing on a duplicate.
    void AddSession(bool withDisplay) {
        zeltest::RunProgram(ZEL_PATH_session, {"remove", "4"});
        std::vector<std::string> args = {"add", "4", "nobody", "--console"};
        if (withDisplay) {
            args.insert(args.end(), {"--display", display_, "--xauthority", xauthority_});
        }
        ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_session, args));
    }

    // One round: the check's code, with its error text.
    INT32 Check(std::u16string* errorText = nullptr) {
        std::u16string text;
        // The predicate passed to CanRun answers TRUE only while the check's current state code is
        // 0.
        check_.CanRun(text, [this] { return check_.GetStateCode() == 0 ? TRUE : FALSE; });
        if (errorText != nullptr) {
            *errorText = text;
        }
        // The round's result is the state code after CanRun; the error text is copied out only
        // when a pointer is given.
        return check_.GetStateCode();
    }

    std::unique_ptr<zeltest::RegistryService> registry_;
    std::unique_ptr<zeltest::BusDaemon> bus_;
    std::unique_ptr<zeltest::DesktopSim> desktop_;
    std::unique_ptr<zeltest::MachineNetwork> network_;
    std::unique_ptr<Ostrand::MessageBusClient> client_;
    CUserEnvCheck check_;
    std::string install_;
    std::string display_;
    std::string xauthority_;
};

// A clear desktop gives 0, an active screen saver gives 2, and a focused 1920x1080 window at 0,0
// gives 3. The screen saver is switched off before the window opens, so only the window counts for
// 3.
TEST_F(EnvStateEndToEndTest, TheDesktopsStatesYieldTheirCodes) {
    std::u16string error;
    EXPECT_EQ(Check(&error), 0) << std::string(error.begin(), error.end());

    ASSERT_EQ(desktop_->Wm("screensaver on"), "ok");
    EXPECT_EQ(Check(), 2) << "screen saver";
    ASSERT_EQ(desktop_->Wm("screensaver off"), "ok");

    auto app = desktop_->Open({"class=Player,geometry=1920x1080+0+0"});
    ASSERT_EQ(app->ids().size(), 1u);
    ASSERT_EQ(desktop_->Wm("activate " + std::to_string(app->ids()[0])), "ok");
    EXPECT_EQ(Check(), 3) << "full screen";
}

// A locked session gives 4. Once the network also reports no connectivity the code is 5 while both
// hold, and it stays 5 after the unlock.
TEST_F(EnvStateEndToEndTest, ALockedSessionAndAMissingNetworkYieldTheirCodes) {
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_session, {"lock", "4"}));
    EXPECT_EQ(Check(), 4) << "locked";
    ASSERT_TRUE(network_->Set("connectivity none"));
    EXPECT_EQ(Check(), 5) << "locked and offline: the last True wins";
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_session, {"unlock", "4"}));
    EXPECT_EQ(Check(), 5) << "offline";
}

TEST_F(EnvStateEndToEndTest, TheMachinesLauncherAndRetailSettingsYieldTheirCodes) {
    MachineFile("shell.ini", "[AppVisibility]\nLauncherVisible=1\n");
    EXPECT_EQ(Check(), 6) << "launcher";
    // The launcher is hidden again so that only the retail setting is left for code 7.
    MachineFile("shell.ini", "[AppVisibility]\nLauncherVisible=0\n");

    MachineFile("retail.ini", "[RetailInfo]\nIsDemoModeEnabled=1\n");
    EXPECT_EQ(Check(), 7) << "retail";
}

// With session 4 re-added without a display, detection cannot see the desktop, and the code is
// still 0.
TEST_F(EnvStateEndToEndTest, WithoutADisplayDetectionErrorsBlockNothing) {
    AddSession(false);
    EXPECT_EQ(Check(), 0);
}

TEST_F(EnvStateEndToEndTest, OnlyTheStartedMoodwellsStateCounts) {
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_session, {"lock", "4"}));
    const std::string allFalse =
        R"({"LockScreen":"False","ScreenSaver":"False","RetailMode":"False","MetroMode":"False",)"
        R"("FullScreen":"False","NoInternet":"False"})";
    // Before the launch: a peer of another user (root) and one of the session's user publish
    // "nothing blocks"; the check holds them, and they match neither pid.
    Quillon::ZEL::UserEnvCheckSeams seams;
    // The launch seam first has root publish an all-False state, then nobody publishes the same
    // message. Only after both does it start the real Moodwell, so only the launched process's
    // state may decide.
    seams.launch = [&](const std::u16string& path, std::u16string& errorText,
                       ZelCommon::LaunchedProcess* started) {
        const std::vector<std::string> publish = {"publish", "LoggedInUserEnvironmentCheck.Done",
                                                  allFalse, "--sender", "Moodwell"};
        zeltest::RunProgram(ZEL_PATH_bus, publish);
        zeltest::RunAsNobody(root(), [&] { return zeltest::RunProgram(ZEL_PATH_bus, publish); });
        return ZelCommon::CRunWinProcessAsUser().Run(path, u"", errorText, started);
    };
    check_.SetSeams(seams);
    // The session is locked, so getting 4 rather than 0 shows the two earlier all-False messages
    // were not taken.
    EXPECT_EQ(Check(), 4);
}

// With Moodwell removed nothing is launched: the code is 1, and the error text names the missing
// path.
TEST_F(EnvStateEndToEndTest, WithoutMoodwellNothingStartsAndTheCodeStaysUnknown) {
    ASSERT_TRUE(fs::remove(install_ + "/Moodwell"));
    std::u16string error;
    EXPECT_EQ(Check(&error), 1);
    EXPECT_EQ(error, Wide(install_) + u"/Moodwell PathFileExists failed. error: 2");
}

}  // namespace

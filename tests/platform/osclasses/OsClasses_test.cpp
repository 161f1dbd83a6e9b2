// The operating-system classes as the detectors meet them: registered with the machine's regsvr
// tool, created by class id, answering from the machine's settings and from the NetworkManager
// simulator on a private bus.
#include <gtest/gtest.h>

#include <netlistmgr.h>
#include <shobjidl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/UtilityFunctions.h"
#include "support/MachineRootFixture.h"
#include "support/NetManagerSim.h"
#include "support/ProgramRunner.h"

namespace {

// The fixture initializes COM apartment-threaded and registers the OsClasses server silently with
// regsvr before each test. It also creates the machine directory that Setting writes into.
class OsClassesTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_regsvr, {"/s", ZEL_PATH_OsClasses}));
        std::filesystem::create_directories(root() + "/machine");
    }
    // Only COM is undone here. Registration is not, which is why
    // UnregisteredClassesCannotBeCreated can unregister and the next test's SetUp registers again.
    void TearDown() override { CoUninitialize(); }

    // Setting replaces the whole file each time. The first test shows the classes reread it on
    // every call, because the answer changes without creating the object again.
    void Setting(const std::string& file, const std::string& text) {
        std::ofstream(root() + "/machine/" + file) << text;
    }
};

TEST_F(OsClassesTest, TheLauncherIsVisibleOnlyWhenTheMachineSaysSo) {
    IAppVisibility* visibility = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_AppVisibility, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IAppVisibility, reinterpret_cast<void**>(&visibility)));
    // visible starts at TRUE, so the FALSE expectation proves the call wrote it. With no shell.ini
    // the launcher counts as hidden.
    BOOL visible = TRUE;
    EXPECT_EQ(S_OK, visibility->IsLauncherVisible(&visible));
    EXPECT_EQ(visible, FALSE);
    Setting("shell.ini", "[AppVisibility]\nLauncherVisible=1\n");
    EXPECT_EQ(S_OK, visibility->IsLauncherVisible(&visible));
    EXPECT_EQ(visible, TRUE);
    // Only the value 1 makes the launcher visible. "yes" is read as not visible, not as an error.
    Setting("shell.ini", "[AppVisibility]\nLauncherVisible=yes\n");
    EXPECT_EQ(S_OK, visibility->IsLauncherVisible(&visible));
    EXPECT_EQ(visible, FALSE);
    // A null out pointer is rejected with E_POINTER rather than dereferenced.
    EXPECT_EQ(E_POINTER, visibility->IsLauncherVisible(nullptr));
    MONITOR_APP_VISIBILITY mode = MAV_UNKNOWN;
    // Monitor queries and Advise are not implemented and say so with E_NOTIMPL.
    EXPECT_EQ(E_NOTIMPL, visibility->GetAppVisibilityOnMonitor(nullptr, &mode));
    DWORD cookie = 0;
    EXPECT_EQ(E_NOTIMPL, visibility->Advise(nullptr, &cookie));
    visibility->Release();

    // The other class is not handed out for this interface.
    IAppVisibility* wrong = nullptr;
    // The class is registered, but it refuses this interface. The failure is therefore
    // E_NOINTERFACE, not class-not-registered.
    EXPECT_EQ(E_NOINTERFACE,
              CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IAppVisibility,
                               reinterpret_cast<void**>(&wrong)));
}

TEST_F(OsClassesTest, InternetConnectivityComesFromNetworkManagerOnTheMachinesBus) {
    // The simulator serves NetworkManager on a private bus under root(). Queries must wait for
    // ready() or they would race its start.
    zeltest::MachineNetwork manager(ZEL_PATH_zel_netmanager_sim, root());
    ASSERT_TRUE(manager.ready());

    INetworkListManager* list = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                     IID_INetworkListManager, reinterpret_cast<void**>(&list)));
    // Only "full" connectivity counts as connected to the internet. "limited" and a captive
    // "portal" both answer VARIANT_FALSE.
    const struct {
        const char* connectivity;
        VARIANT_BOOL connected;
    } cases[] = {{"full", VARIANT_TRUE},
                 {"none", VARIANT_FALSE},
                 {"limited", VARIANT_FALSE},
                 {"portal", VARIANT_FALSE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connectivity);
        ASSERT_TRUE(manager.Set(std::string("connectivity ") + c.connectivity));
        // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so a call that left the value untouched
        // would fail the comparison.
        VARIANT_BOOL connected = 7;
        EXPECT_EQ(S_OK, list->get_IsConnectedToInternet(&connected));
        EXPECT_EQ(connected, c.connected);
    }
    // A manager that cannot answer is no "offline": the call fails.
    ASSERT_TRUE(manager.Set("hide"));
    // After "hide" the manager no longer answers, and the call returns a failure code instead of
    // S_OK with VARIANT_FALSE. The variable starts TRUE for the same untouched-value check.
    VARIANT_BOOL connected = VARIANT_TRUE;
    EXPECT_EQ(HRESULT_FROM_WIN32(21), list->get_IsConnectedToInternet(&connected));
    // get_IsConnected is not implemented, unlike get_IsConnectedToInternet.
    EXPECT_EQ(E_NOTIMPL, list->get_IsConnected(&connected));

    IDispatch* dispatch = nullptr;
    // The object also answers for IDispatch. The release is guarded because EXPECT_EQ does not
    // stop the test when the query fails.
    EXPECT_EQ(S_OK, list->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    if (dispatch != nullptr) {
        dispatch->Release();
    }
    list->Release();
}

TEST_F(OsClassesTest, AnUnreachableBusIsAFailureNotOffline) {
    INetworkListManager* list = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                     IID_INetworkListManager, reinterpret_cast<void**>(&list)));
    // No simulator runs in this test, and the bus address points at a path where no bus listens.
    // The class must report that as the same failure as a silent manager.
    Setting("network.ini", "[NetworkManager]\nBus=unix:path=" + root() + "/no-bus\n");
    VARIANT_BOOL connected = VARIANT_TRUE;
    EXPECT_EQ(HRESULT_FROM_WIN32(21), list->get_IsConnectedToInternet(&connected));
    list->Release();
}

// The helper folds the answers into 0 (not connected), 1 (connected) and -1 (could not be asked),
// following the three manager states set here.
TEST_F(OsClassesTest, TheSharedConnectivityHelperAsksTheNetworkListManager) {
    zeltest::MachineNetwork manager(ZEL_PATH_zel_netmanager_sim, root(),
                                    {"--connectivity", "none"});
    ASSERT_TRUE(manager.ready());
    EXPECT_EQ(helper::IsConnectedToInternet(), 0);
    ASSERT_TRUE(manager.Set("connectivity full"));
    EXPECT_EQ(helper::IsConnectedToInternet(), 1);
    ASSERT_TRUE(manager.Set("hide"));
    EXPECT_EQ(helper::IsConnectedToInternet(), -1);
    // "show" brings the manager back before the worker asks, so the worker's expected 1 depends on
    // it.
    ASSERT_TRUE(manager.Set("show"));
    // A thread already in the multithreaded apartment (a module's handler) is answered too, from
    // its own apartment.
    int onMta = 0;
    // The worker joins the multithreaded apartment while the test thread stays apartment-threaded.
    // The helper must still answer from the worker's own apartment.
    std::thread worker([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        onMta = helper::IsConnectedToInternet();
        CoUninitialize();
    });
    worker.join();
    EXPECT_EQ(onMta, 1);
    // The test probe still replaces the question.
    auto previous = helper::SetConnectivityProbe([] { return 0; });
    EXPECT_EQ(helper::IsConnectedToInternet(), 0);
    helper::SetConnectivityProbe(previous);
}

TEST_F(OsClassesTest, UnregisteredClassesCannotBeCreated) {
    // /u undoes SetUp's registration, after which creating the class by id fails with
    // REGDB_E_CLASSNOTREG.
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_regsvr, {"/u", "/s", ZEL_PATH_OsClasses}));
    IAppVisibility* visibility = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(CLSID_AppVisibility, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IAppVisibility, reinterpret_cast<void**>(&visibility)));
}

}  // namespace

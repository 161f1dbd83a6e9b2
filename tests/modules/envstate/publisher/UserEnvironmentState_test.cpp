// The detection pass with its detectors or its COM calls replaced: the document's exact form,
// how each detector's result lands in its member, and the COM detectors' apartment handling.
#include "modules/envstate/publisher/UserEnvironmentState.h"

#include <gtest/gtest.h>

#include <netlistmgr.h>
#include <shobjidl.h>

#include <array>
#include <string>
#include <thread>

#include "diagnostics/testing/LogCapture.h"

namespace {

using ETWLogging::testing::LogCapture;
using Messaging::CUserEnvironmentState;

// Order of the document's members and of the detectors' slots in `codes`.
enum Slot { Lock, Saver, Retail, Metro, Full, Net };

// Every detector answers what the test scripted and counts its calls.
class ScriptedState : public CUserEnvironmentState {
public:
    // Indexed by Slot: codes holds each detector's scripted return, and calls counts how often it
    // ran. Both start at zero.
    std::array<INT32, 6> codes{};
    std::array<int, 6> calls{};

    INT32 DetectLockedScreen() override { return Answer(Lock); }
    INT32 DetectScreenSaver() override { return Answer(Saver); }
    INT32 DetectRetailMode() override { return Answer(Retail); }
    INT32 DetectMetroMode() override { return Answer(Metro); }
    INT32 DetectFullScreen() override { return Answer(Full); }
    INT32 DetectInternetConnection() override { return Answer(Net); }

private:
    // Every override goes through here, so each detector call is counted and returns its scripted
    // code.
    INT32 Answer(Slot slot) {
        ++calls[slot];
        return codes[slot];
    }
};

// Builds the expected document in Slot's member order with every value quoted. For example, a
// locked screen gives "True" for LockScreen and "False" for the rest.
std::u16string Document(const char16_t* lock, const char16_t* saver, const char16_t* retail,
                        const char16_t* metro, const char16_t* full, const char16_t* net) {
    return std::u16string(u"{\"LockScreen\":\"") + lock + u"\",\"ScreenSaver\":\"" + saver +
           u"\",\"RetailMode\":\"" + retail + u"\",\"MetroMode\":\"" + metro +
           u"\",\"FullScreen\":\"" + full + u"\",\"NoInternet\":\"" + net + u"\"}";
}

TEST(UserEnvironmentStateTest, EachDetectorsResultLandsInItsOwnMember) {
    // The codes show the mapping. 0 gives "False", each detector's own code gives "True" (lock 1,
    // saver 5, retail 6, metro 3, full screen 4, no internet 2), and 7 gives "DetectionError".
    const struct {
        const char* name;
        std::array<INT32, 6> codes;
        std::u16string document;
        const char16_t* logged;
    } cases[] = {
        {"nothing",
         {0, 0, 0, 0, 0, 0},
         u"{\"LockScreen\":\"False\",\"ScreenSaver\":\"False\",\"RetailMode\":\"False\","
         u"\"MetroMode\":\"False\",\"FullScreen\":\"False\",\"NoInternet\":\"False\"}",
         nullptr},
        {"locked",
         {1, 0, 0, 0, 0, 0},
         Document(u"True", u"False", u"False", u"False", u"False", u"False"),
         u"Screen is locked. error code: 1"},
        {"lock query failed",
         {7, 0, 0, 0, 0, 0},
         Document(u"DetectionError", u"False", u"False", u"False", u"False", u"False"),
         u"Detection Error while checking Lock Screen. error code: 7"},
        {"screen saver",
         {0, 5, 0, 0, 0, 0},
         Document(u"False", u"True", u"False", u"False", u"False", u"False"),
         u"Screen saver is active. error code: 5"},
        {"retail",
         {0, 0, 6, 0, 0, 0},
         Document(u"False", u"False", u"True", u"False", u"False", u"False"),
         u"Retail mode is active. error code: 6"},
        {"metro failed",
         {0, 0, 0, 7, 0, 0},
         Document(u"False", u"False", u"False", u"DetectionError", u"False", u"False"),
         u"Detection Error while checking Metro Mode. error code: 7"},
        {"full screen",
         {0, 0, 0, 0, 4, 0},
         Document(u"False", u"False", u"False", u"False", u"True", u"False"),
         u"Currently in fullscreen. error code: 4"},
        {"offline",
         {0, 0, 0, 0, 0, 2},
         Document(u"False", u"False", u"False", u"False", u"False", u"True"),
         u"Currently no internet connection, error code: 2"},
        {"internet failed",
         {0, 0, 0, 0, 0, 7},
         Document(u"False", u"False", u"False", u"False", u"False", u"DetectionError"),
         u"Detection Error while checking Internet connection. error code: 7"},
        {"everything, an earlier True skips nothing",
         {1, 5, 6, 3, 4, 2},
         Document(u"True", u"True", u"True", u"True", u"True", u"True"),
         u"Currently in metro mode, error code: 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedState state;
        state.codes = c.codes;
        EXPECT_EQ(state.CanRun(), c.document);
        // Every detector runs exactly once per pass, even when an earlier one already reported
        // True.
        EXPECT_EQ(state.calls, (std::array<int, 6>{1, 1, 1, 1, 1, 1}));
        if (c.logged != nullptr) {
            // Each detector's line is logged at level 1; the all-True case checks only the metro
            // line.
            EXPECT_TRUE(log.Contains(1, c.logged));
        }
    }
}

// A Network List Manager answering the scripted connectivity.
class FakeNetworkList final : public INetworkListManager {
public:
    // answer is the HRESULT of the internet query and connected is the value it writes. references
    // starts at 1, so a balanced AddRef and Release leave it at 1.
    HRESULT answer = S_OK;
    VARIANT_BOOL connected = VARIANT_TRUE;
    ULONG references = 1;

    // Only the internet query is scripted; every other member refuses with E_NOINTERFACE or
    // E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // The count is only tracked: the object is a member of its owner and is not deleted when the
    // count reaches zero.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK, IEnumNetworks**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetNetwork(GUID, INetwork**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID, INetworkConnection**) override {
        return E_NOTIMPL;
    }
    // The value is written even when answer is a failure, as in the "the probe cannot ask" case.
    HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* value) override {
        *value = connected;
        return answer;
    }
    HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSimulatedProfileInfo(NLM_SIMULATED_PROFILE_INFO*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ClearSimulatedProfileInfo() override { return E_NOTIMPL; }
};

// The COM wrappers replaced: the apartment calls are counted, creation hands out the fake.
class ComScriptedState : public CUserEnvironmentState {
public:
    // windows8 answers the version check, and initResult and createResult script the COM calls.
    // The counters and initFlags record what the detector asked for.
    BOOL windows8 = TRUE;
    HRESULT initResult = S_OK;
    HRESULT createResult = S_OK;
    int initialised = 0;
    int uninitialised = 0;
    int created = 0;
    DWORD initFlags = 0;
    FakeNetworkList networkList;

    BOOL IsWindows8OrGreater() override { return windows8; }
    HRESULT CoInitializeEx(LPVOID, DWORD coInit) override {
        ++initialised;
        initFlags = coInit;
        return initResult;
    }
    void CoUninitialize() override { ++uninitialised; }
    // A failing createResult is returned before the class is looked at. Otherwise only the Network
    // List Manager is handed out, with one reference added as a creation would, and any other
    // class gets REGDB_E_CLASSNOTREG.
    HRESULT CoCreateInstance(REFCLSID classId, LPUNKNOWN, DWORD, REFIID, LPVOID* out) override {
        ++created;
        if (FAILED(createResult)) {
            return createResult;
        }
        if (IsEqualCLSID(classId, CLSID_NetworkListManager)) {
            networkList.AddRef();
            *out = static_cast<INetworkListManager*>(&networkList);
            return S_OK;
        }
        return REGDB_E_CLASSNOTREG;
    }
};

TEST(UserEnvironmentStateTest, TheInternetAnswerAndItsFailures) {
    const struct {
        const char* name;
        HRESULT init;
        HRESULT create;
        HRESULT answer;
        VARIANT_BOOL connected;
        INT32 result;
        const char16_t* logged;
    } cases[] = {
        {"connected", S_OK, S_OK, S_OK, VARIANT_TRUE, 0, nullptr},
        {"offline", S_OK, S_OK, S_OK, VARIANT_FALSE, 2, nullptr},
        {"apartment already set", S_FALSE, S_OK, S_OK, VARIANT_TRUE, 0, nullptr},
        {"no class", S_OK, REGDB_E_CLASSNOTREG, S_OK, VARIANT_TRUE, 7,
         u"CoCreateInstanceNew failed with, error: 0x80040154"},
        {"the probe cannot ask", S_OK, S_OK, HRESULT_FROM_WIN32(21), VARIANT_FALSE, 7,
         u"get_IsConnectedToInternet failed with, error: 0x80070015"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ComScriptedState state;
        state.initResult = c.init;
        state.createResult = c.create;
        state.networkList.answer = c.answer;
        state.networkList.connected = c.connected;
        // Connected gives 0 and offline gives 2. A failed creation or query gives 7, and
        // HRESULT_FROM_WIN32(21) shows in the log as 0x80070015.
        EXPECT_EQ(state.DetectInternetConnection(), c.result);
        // Every case asks for an apartment-threaded apartment. Each accepted CoInitializeEx,
        // S_FALSE included, is paired with exactly one CoUninitialize.
        EXPECT_EQ(state.initFlags, static_cast<DWORD>(COINIT_APARTMENTTHREADED));
        EXPECT_EQ(state.uninitialised, 1);
        // Creation adds one reference and the detector must drop it, so the count is back at 1;
        // without creation it was never raised.
        EXPECT_EQ(state.networkList.references, 1u);  // released
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Contains(4, c.logged));
        }
    }
    // A refused apartment: no object, nothing to balance.
    ComScriptedState state;
    // RPC_E_CHANGED_MODE refuses the apartment. The detector returns 7 without creating an object,
    // and no CoUninitialize follows because no initialise succeeded.
    state.initResult = RPC_E_CHANGED_MODE;
    LogCapture log;
    EXPECT_EQ(state.DetectInternetConnection(), 7);
    EXPECT_EQ(state.created, 0);
    EXPECT_EQ(state.uninitialised, 0);
    EXPECT_TRUE(log.Contains(4, u"CoInitializeExNew failed with, error: 0x80010106"));
}

TEST(UserEnvironmentStateTest, BeforeWindows8MetroIsNoErrorAndTouchesNoCom) {
    ComScriptedState state;
    state.windows8 = FALSE;
    // Before Windows 8, metro mode is answered 0 at once, with no CoInitializeEx and no creation.
    EXPECT_EQ(state.DetectMetroMode(), 0);
    EXPECT_EQ(state.initialised, 0);
    EXPECT_EQ(state.created, 0);

    // From Windows 8 on, a missing class is a detection error and the apartment is balanced.
    state.windows8 = TRUE;
    LogCapture log;
    // The fake hands out only the Network List Manager, so creating the app visibility object
    // fails with REGDB_E_CLASSNOTREG (0x80040154).
    EXPECT_EQ(state.DetectMetroMode(), 7);
    EXPECT_EQ(state.initialised, 1);
    EXPECT_EQ(state.uninitialised, 1);
    EXPECT_TRUE(log.Contains(4, u"App visibility creation failed with, error: 0x80040154"));
}

// The non-COM detectors answer "nothing"; the COM ones run for real.
class QuietDesktopState : public CUserEnvironmentState {
public:
    // Fixed answers for the detectors that use no COM. The Windows 8 check is forced so that metro
    // detection also goes through COM.
    INT32 DetectLockedScreen() override { return 0; }
    INT32 DetectScreenSaver() override { return 0; }
    INT32 DetectRetailMode() override { return 0; }
    INT32 DetectFullScreen() override { return 0; }
    BOOL IsWindows8OrGreater() override { return TRUE; }
};

TEST(UserEnvironmentStateTest, OnAMultithreadedThreadTheComDetectorsFailAndKeepItsApartment) {
    std::u16string document;
    HRESULT after = E_FAIL;
    // Runs on its own thread so the test thread's apartment is left alone; an ASSERT inside the
    // lambda only leaves the lambda.
    std::thread worker([&] {
        ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        QuietDesktopState state;
        // The thread is already multithreaded, so the detectors' apartment-threaded initialise is
        // refused and both COM members come out as "DetectionError".
        document = state.CanRun();
        // Still in the multithreaded apartment, entered once.
        after = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ::CoUninitialize();
        ::CoUninitialize();
    });
    worker.join();
    EXPECT_EQ(document, Document(u"False", u"False", u"False", u"DetectionError", u"False",
                                 u"DetectionError"));
    // S_FALSE from the second initialise shows the thread is still in the multithreaded apartment.
    // The two CoUninitialize calls balance the two accepted initialises.
    EXPECT_EQ(after, S_FALSE);
}

}  // namespace

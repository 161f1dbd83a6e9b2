// Analytics events against the real analytics server library: registered and signed, the event
// lands in the machine's outbox; unregistered or untrusted, the null transport takes it and no
// server object is made.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <memory>
#include <string>

#include <windows.h>
#include <objbase.h>
#include <zelmachine.h>

#include "diagnostics/analytics/AnalyticsServer.h"
#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "diagnostics/analytics/SDKConnector.h"
#include "foundation/trust/TrustedListStore.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"
#include "support/SignedCopy.h"

namespace {

using Ostrand::Analytics::CLSID_AnalyticsServer;
using Ostrand::Analytics::CSDKConnector;

using zeltest::CopyKind;

// Each test starts from a freshly set-up machine, with the trust store reloaded from it and an
// empty outbox.
class AnalyticsOutboxTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        // Reloading makes the process's trust store match the machine just set up.
        Ambertide::trust::TrustedListStore::processStore().reload();
        // Clearing the outbox lets the tests count events from zero.
        ASSERT_EQ(Tool({"outbox", "clear"}), 0);
    }

    // A copy of the server library in a folder of the machine, as an installer leaves it.
    std::string Install(const std::string& name, CopyKind kind) const {
        // Places the copy at root()/Analytics/name; kind decides whether it is signed, unsigned or
        // has one byte changed; returns the copy's path.
        return zeltest::CopyBinary(ZEL_ANALYTICS_SERVER, root() + "/Analytics/" + name, kind);
    }

    // Returns the tool's exit status; output, when given, receives what the tool printed.
    static int Tool(const std::vector<std::string>& args, std::string* output = nullptr) {
        return zeltest::RunProgram(ZEL_ANALYTICS_TOOL, args, output);
    }

    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    static std::string Outbox() {
        std::string text;
        EXPECT_EQ(Tool({"outbox"}, &text), 0);
        return text;
    }

    static std::u16string ChosenTransport() {
        CSDKConnector connector;
        const auto transport = connector.GetTransport();
        return transport ? transport->GetName() : u"<none>";
    }
};

TEST_F(AnalyticsOutboxTest, AnEventOfTheWrapperLandsInTheOutbox) {
    ASSERT_EQ(Tool({"register", Install("AnalyticsServer.so", CopyKind::Signed)}), 0);
    EXPECT_EQ(ChosenTransport(), u"Legacy");

    std::make_shared<AnalyticsWrapper>()->LogMessageContentEmpty(u"empty-label");
    const std::string outbox = Outbox();
    // One line per event, so exactly one newline means exactly one event.
    EXPECT_EQ(std::count(outbox.begin(), outbox.end(), '\n'), 1) << outbox;
    EXPECT_NE(outbox.find("\"UniqueIdentifier\":\"zel_message_content_empty\""), std::string::npos)
        << outbox;
    EXPECT_NE(outbox.find("\"Event.Label\":\"empty-label\""), std::string::npos) << outbox;
    // The transport's name and version 1 are joined into one property.
    EXPECT_NE(outbox.find("\"__transport.name\":\"Legacy v1\""), std::string::npos) << outbox;
}

// Each case installs a copy under its own file name, so the cases do not share a path.
TEST_F(AnalyticsOutboxTest, WithoutATrustedServerTheNullTransportTakesTheEvent) {
    const struct {
        const char* what;
        CopyKind copy;
        bool registered;
    } cases[] = {
        {"not registered", CopyKind::Signed, false},
        {"unsigned copy", CopyKind::Unsigned, true},
        {"one byte changed", CopyKind::ByteChanged, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string server = Install(std::string(c.what) + ".so", c.copy);
        if (c.registered) {
            ASSERT_EQ(Tool({"register", server}), 0);
        } else {
            ASSERT_EQ(Tool({"unregister", server}), 0);
        }
        EXPECT_EQ(ChosenTransport(), u"NULL-Pattern");
        std::make_shared<AnalyticsWrapper>()->LogMessageContentEmpty(u"dropped");
        EXPECT_EQ(Outbox(), "");
        // The untrusted library must not even be mapped into this process.
        EXPECT_FALSE(zeltest::IsMappedInProcess(server));
    }
}

// The server's class object registered in this process, from the built library or from an
// unsigned copy of it: only a class factory whose code is trusted may create the object.
TEST_F(AnalyticsOutboxTest, AClassFactoryFromAnUntrustedLibraryCreatesNothing) {
    const struct {
        const char* what;
        std::string library;
        bool lands;
    } cases[] = {
        {"signed library", ZEL_ANALYTICS_SERVER, true},
        {"unsigned copy", Install("Unsigned.so", CopyKind::Unsigned), false},
    };
    // COM is needed for the class registration below; it is undone once, after the loop.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Loads the library directly, bypassing any registration; RTLD_LOCAL keeps its symbols out
        // of the global namespace.
        void* library = dlopen(c.library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        const auto getClassObject =
            reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(library, "DllGetClassObject"));
        ASSERT_NE(getClassObject, nullptr);
        IUnknown* classObject = nullptr;
        ASSERT_EQ(getClassObject(CLSID_AnalyticsServer, IID_IUnknown,
                                 reinterpret_cast<void**>(&classObject)),
                  S_OK);
        DWORD cookie = 0;
        // Registering the class object in-process is what the connector can then find when it
        // creates the server.
        ASSERT_EQ(CoRegisterClassObject(CLSID_AnalyticsServer, classObject, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);

        // The signed library yields Legacy and the label lands; the unsigned copy yields
        // NULL-Pattern and the outbox stays without it.
        EXPECT_EQ(ChosenTransport(), c.lands ? u"Legacy" : u"NULL-Pattern");
        std::make_shared<AnalyticsWrapper>()->LogMessageContentEmpty(u"registered");
        EXPECT_EQ(Outbox().find("\"Event.Label\":\"registered\"") != std::string::npos, c.lands);

        // Revoking drops COM's reference to the class object before the test releases its own;
        // clearing the outbox keeps each case's count separate.
        CoRevokeClassObject(cookie);
        classObject->Release();
        ASSERT_EQ(Tool({"outbox", "clear"}), 0);
        // The library stays loaded: the server keeps no count of its objects.
    }
    CoUninitialize();
}

}  // namespace

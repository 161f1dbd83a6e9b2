/*
 * Tests CLegacyTransport against a fake server registered under a class of the test's own. One
 * FakeServer records every TrackEvent call and returns a scripted HRESULT, and FakeFactory hands
 * that same server out, counting each creation. The fixture initialises COM multithreaded and
 * registers the factory only when a test asks for it. Teardown revokes the registration,
 * uninitialises COM and checks that no server reference is left. A test without the fixture checks
 * that the transport leaves the calling thread's COM state as it found it.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <objbase.h>
#include <oleauto.h>

#include "diagnostics/analytics/AnalyticsServer.h"
#include "diagnostics/analytics/Transports.h"
#include "foundation/trust/ModuleTrust.h"
#include "support/CountedComFake.h"

namespace {

using Ostrand::Analytics::CLegacyTransport;
using Ostrand::Analytics::IID_IAnalyticsServer;

// {5E0C1D7A-3B2F-4C8E-9A61-2D4F6B8C0E13}: a class of this test only.
DEFINE_GUID(CLSID_TestAnalyticsServer, 0x5E0C1D7A, 0x3B2F, 0x4C8E, 0x9A, 0x61, 0x2D, 0x4F, 0x6B,
            0x8C, 0x0E, 0x13);

// The null flags tell a null BSTR apart from an empty one, since both are stored as empty text.
struct Call {
    std::u16string context, json, options;
    bool contextNull, optionsNull;
};

// The server and its secure class factory in one static object: records each call and
// answers the scripted HRESULT.
class FakeServer : public zeltest::CountedComFake<IAnalyticsServer, IID_IAnalyticsServer> {
public:
    HRESULT STDMETHODCALLTYPE TrackEvent(BSTR context, BSTR json, BSTR options) override {
        calls.push_back({std::u16string(context ? context : u"", SysStringLen(context)),
                         std::u16string(json, SysStringLen(json)),
                         std::u16string(options ? options : u"", SysStringLen(options)),
                         context == nullptr, options == nullptr});
        // The call is recorded before the answer is returned, so refused calls are counted too.
        return answer;
    }

    std::vector<Call> calls;
    HRESULT answer = S_OK;
};

class FakeFactory : public zeltest::CountedComFake<IQnClassFactory, IID_IQnClassFactory> {
public:
    // Only a reference is held, so the server must outlive the factory; the fixture declares it
    // first.
    explicit FakeFactory(FakeServer& server) : server_(server) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        // Counted before QueryInterface, so a failing query still counts as a creation.
        ++created;
        return server_.QueryInterface(riid, ppv);
    }

    int created = 0;

private:
    FakeServer& server_;
};

class LegacyTransportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override {
        // The cookie stays 0 unless Register ran, so only real registrations are revoked.
        if (cookie_ != 0) {
            CoRevokeClassObject(cookie_);
        }
        CoUninitialize();
        // Checked after COM shuts down: every object the transport obtained must have been
        // released.
        EXPECT_EQ(server.references, 0u);
    }
    void Register() {
        ASSERT_EQ(CoRegisterClassObject(CLSID_TestAnalyticsServer, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }

    FakeServer server;
    FakeFactory factory{server};
    CLegacyTransport transport{CLSID_TestAnalyticsServer};

private:
    DWORD cookie_ = 0;
};

TEST_F(LegacyTransportTest, NameAndVersion) {
    EXPECT_EQ(transport.GetName(), u"Legacy");
    EXPECT_EQ(transport.GetVersion(), 1u);
}

TEST_F(LegacyTransportTest, UnregisteredServerIsUnavailableAndSendFails) {
    EXPECT_FALSE(transport.IsAvailable());
    // With no class registered, Send fails as well as the availability check.
    EXPECT_FALSE(transport.Send({{u"k", u"v"}}));
}

TEST_F(LegacyTransportTest, DefaultClassIsTheAnalyticsServers) {
    Register();
    // Only the test class is registered: the default transport does not reach it.
    EXPECT_FALSE(CLegacyTransport().IsAvailable());
    EXPECT_EQ(factory.created, 0);
}

TEST_F(LegacyTransportTest, EventGoesToTheFirstMethodAsJsonBetweenEmptyTexts) {
    Register();
    EXPECT_TRUE(transport.IsAvailable());
    EXPECT_EQ(server.references, 0u);  // the availability check releases its object
    ASSERT_TRUE(transport.Send({{u"k", u"a/b"}}));
    ASSERT_EQ(server.calls.size(), 1u);
    // The formatter's escaping reaches the server: the slash arrives as "\/".
    EXPECT_EQ(server.calls[0].json, u"{\"k\":\"a\\/b\"}");
    EXPECT_EQ(server.calls[0].context, u"");
    EXPECT_EQ(server.calls[0].options, u"");
    EXPECT_FALSE(server.calls[0].contextNull);
    EXPECT_FALSE(server.calls[0].optionsNull);
    // Two creations, one for IsAvailable and one for Send, so each call obtains its own object.
    EXPECT_EQ(factory.created, 2);
}

TEST_F(LegacyTransportTest, RefusedEventOrEmptySetIsFalse) {
    Register();
    server.answer = E_FAIL;
    // E_FAIL gives false, while S_FALSE, a success code, gives true.
    EXPECT_FALSE(transport.Send({{u"k", u"v"}}));
    server.answer = S_FALSE;
    EXPECT_TRUE(transport.Send({{u"k", u"v"}}));
    EXPECT_FALSE(transport.Send({}));
    // The empty set never reaches the server: only the two earlier sends were recorded.
    EXPECT_EQ(server.calls.size(), 2u);
}

TEST(LegacyTransportThreadTest, LeavesTheThreadsComStateAsItFoundIt) {
    CLegacyTransport transport(CLSID_TestAnalyticsServer);
    // No COM on this thread: the transport initialises and undoes it.
    EXPECT_FALSE(transport.IsAvailable());
    // S_OK shows the transport left no COM initialisation on this thread; a leftover one would
    // give S_FALSE.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();

    // An apartment-threaded thread: the multithreaded initialisation fails and is not undone.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_FALSE(transport.Send({{u"k", u"v"}}));
    // S_FALSE shows the apartment from the earlier call is still the thread's own; the two
    // CoUninitialize calls balance the two initialisations.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
}

}  // namespace

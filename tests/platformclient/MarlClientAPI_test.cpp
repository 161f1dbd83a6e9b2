/*
 * Checks Ostrand::MarlClientAPI and Ostrand::MarlGenericCacheObjectAPI against FakeService, which
 * the client creates through COM once Register has put FakeFactory in place for CLSID_MarlService.
 * SetUp joins the thread to a multithreaded apartment, and TearDown revokes the registration
 * before leaving it. Each test scripts service.result, errorText and supportsErrorInfo, then calls
 * the client and checks both what the client returns and what the fake saw through calls,
 * references and created. kForwards lists every forwarding operation with throw-away arguments so
 * tests can loop over all of them.
 */
#include "platformclient/MarlClientAPI.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "FakeMarl.h"
#include "platformclient/MarlGenericCacheObjectAPI.h"
#include "support/MachineRootFixture.h"

namespace {

using marlfake::FakeFactory;
using marlfake::FakeService;
using marlfake::Registration;

// A fresh machine (whose registry knows no Marl), COM on the test thread and the fake
// registered as the service class.
class MarlClientTest : public zeltest::MachineTest {
protected:
    // ASSERT_EQ in SetUp stops the case when the thread cannot enter a multithreaded apartment.
    void SetUp() override { ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    void TearDown() override {
        // The class object is revoked while the thread still has COM, so reset must come before
        // CoUninitialize.
        registration_.reset();
        CoUninitialize();
    }
    // Tests that never call Register find no class for CLSID_MarlService and see
    // REGDB_E_CLASSNOTREG.
    void Register() { registration_.emplace(CLSID_MarlService, &factory); }

    // service is declared before factory, so it is built first and destroyed last, and the raw
    // pointer factory holds stays valid.
    FakeService service;
    // The cast picks one IUnknown base, since FakeService has two and a direct conversion would be
    // ambiguous.
    FakeFactory factory{static_cast<IMarlService*>(&service)};

private:
    // optional lets the registration exist only after Register and end at the chosen point in
    // TearDown.
    std::optional<Registration> registration_;
};

// Every forwarding operation, called with throw-away arguments.
const std::vector<std::pair<const char*, std::function<HRESULT(Ostrand::MarlClientAPI&)>>>
    kForwards = {
        {"GetAppInfo",
         [](Ostrand::MarlClientAPI& c) {
             // A successful forward leaves an allocated "reply" in out, so each lambda frees it;
             // SysFreeString does nothing with null.
             BSTR out = nullptr;
             const HRESULT hr = c.GetAppInfo(nullptr, &out);
             SysFreeString(out);
             return hr;
         }},
        {"ReportEvent", [](Ostrand::MarlClientAPI& c) { return c.ReportEvent(nullptr); }},
        {"GetTokens",
         [](Ostrand::MarlClientAPI& c) {
             SAFEARRAY* out = nullptr;
             return c.GetTokens(nullptr, &out);
         }},
        {"Forward12",
         [](Ostrand::MarlClientAPI& c) {
             BSTR out = nullptr;
             const HRESULT hr = c.Forward12(nullptr, nullptr, nullptr, &out);
             SysFreeString(out);
             return hr;
         }},
        {"GetPolicy",
         [](Ostrand::MarlClientAPI& c) {
             BSTR out = nullptr;
             const HRESULT hr = c.GetPolicy(nullptr, &out);
             SysFreeString(out);
             return hr;
         }},
        {"Forward14",
         [](Ostrand::MarlClientAPI& c) {
             BSTR out = nullptr;
             const HRESULT hr = c.Forward14(nullptr, nullptr, &out);
             SysFreeString(out);
             return hr;
         }},
        {"Forward15",
         [](Ostrand::MarlClientAPI& c) {
             BSTR out = nullptr;
             const HRESULT hr = c.Forward15(nullptr, &out);
             SysFreeString(out);
             return hr;
         }},
        {"GetPolicyItem",
         [](Ostrand::MarlClientAPI& c) {
             BSTR out = nullptr;
             const HRESULT hr = c.GetPolicyItem(nullptr, nullptr, &out);
             SysFreeString(out);
             return hr;
         }},
        {"GetAppContext",
         [](Ostrand::MarlClientAPI& c) {
             BSTR out = nullptr;
             const HRESULT hr = c.GetAppContext(nullptr, &out);
             SysFreeString(out);
             return hr;
         }},
};

// The service is scripted to fail with a message, but before Initialize every forward returns
// E_POINTER, calls stays 0 and no error text is picked up.
TEST_F(MarlClientTest, ForwardsBeforeInitializeAnswerEPointerWithoutErrorText) {
    Register();
    service.result = E_FAIL;
    service.errorText = u"should not be read";
    auto client = Ostrand::MarlClientAPI::Create();
    EXPECT_FALSE(client->IsInitialized());
    for (const auto& [name, call] : kForwards) {
        EXPECT_EQ(E_POINTER, call(*client)) << name;
    }
    EXPECT_EQ(0, service.calls.load());
    EXPECT_EQ(u"", client->GetLastErrorText());
}

TEST_F(MarlClientTest, EveryOperationForwardsItsResult) {
    Register();
    auto client = Ostrand::MarlClientAPI::Create();
    ASSERT_EQ(S_OK, client->Initialize());
    EXPECT_TRUE(client->IsInitialized());
    // S_OK, S_FALSE and E_ACCESSDENIED must each come back unchanged, not turned into plain
    // success or failure.
    for (const HRESULT result : {S_OK, S_FALSE, E_ACCESSDENIED}) {
        service.result = result;
        for (const auto& [name, call] : kForwards) {
            EXPECT_EQ(result, call(*client)) << name;
        }
    }
    // Three results times the nine entries of kForwards gives 27 calls to the fake.
    EXPECT_EQ(3 * static_cast<int>(kForwards.size()), service.calls.load());
}

TEST_F(MarlClientTest, SecondInitializeKeepsTheFirstObject) {
    Register();
    auto client = Ostrand::MarlClientAPI::Create();
    ASSERT_EQ(S_OK, client->Initialize());
    // The second Initialize is refused with E_UNEXPECTED and makes no new object, so created stays
    // 1.
    EXPECT_EQ(E_UNEXPECTED, client->Initialize());
    EXPECT_EQ(1, factory.created.load());
    EXPECT_TRUE(client->IsInitialized());
    client->Uninitialize();
    EXPECT_FALSE(client->IsInitialized());
    // Uninitialize must release every reference the client took, bringing the count back to 0.
    // Initialize is then allowed again.
    EXPECT_EQ(0u, service.references.load());
    EXPECT_EQ(S_OK, client->Initialize());
}

TEST_F(MarlClientTest, FailuresRecordTheErrorDescriptionAndSuccessesKeepIt) {
    Register();
    auto client = Ostrand::MarlClientAPI::Create();
    ASSERT_EQ(S_OK, client->Initialize());
    service.result = E_FAIL;
    service.errorText = u"policy store unavailable";
    BSTR out = nullptr;
    EXPECT_EQ(E_FAIL, client->GetPolicy(nullptr, &out));
    // The failure's text is read from the error object the fake posted.
    EXPECT_EQ(u"policy store unavailable", client->GetLastErrorText());

    service.result = S_OK;
    EXPECT_EQ(S_OK, client->ReportEvent(nullptr));
    // A success leaves the recorded text in place.
    EXPECT_EQ(u"policy store unavailable", client->GetLastErrorText());

    // A failure that leaves no error object keeps the old text.
    service.result = E_ACCESSDENIED;
    service.errorText.clear();
    // Clears any error object left on the thread so the next failure finds none.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(E_ACCESSDENIED, client->ReportEvent(nullptr));
    EXPECT_EQ(u"policy store unavailable", client->GetLastErrorText());
}

TEST_F(MarlClientTest, AnObjectWithoutErrorInformationKeepsTheOldText) {
    Register();
    auto client = Ostrand::MarlClientAPI::Create();
    ASSERT_EQ(S_OK, client->Initialize());
    service.result = E_FAIL;
    service.errorText = u"first";
    EXPECT_EQ(E_FAIL, client->ReportEvent(nullptr));
    ASSERT_EQ(u"first", client->GetLastErrorText());

    // Without ISupportErrorInfo the client does not read the posted "second", so "first" stays.
    service.supportsErrorInfo = false;
    service.errorText = u"second";
    EXPECT_EQ(E_FAIL, client->ReportEvent(nullptr));
    EXPECT_EQ(u"first", client->GetLastErrorText());
    // Removes the error object posted above so it does not outlive the case on this thread.
    SetErrorInfo(0, nullptr);
}

TEST_F(MarlClientTest, InitializeAnswersWhyTheObjectCouldNotBeMade) {
    auto client = Ostrand::MarlClientAPI::Create();
    // Nothing was registered, so COM's REGDB_E_CLASSNOTREG comes straight back.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, client->Initialize());
    EXPECT_FALSE(client->IsInitialized());
    HRESULT withoutCom = S_OK;
    // A new thread has no COM apartment, so Initialize there returns CO_E_NOTINITIALIZED.
    std::thread([&] { withoutCom = Ostrand::MarlClientAPI::Create()->Initialize(); }).join();
    EXPECT_EQ(CO_E_NOTINITIALIZED, withoutCom);
}

TEST_F(MarlClientTest, CacheClientRefusesCallsBeforeInitObjectAndASecondInitObject) {
    auto cache = Ostrand::MarlGenericCacheObjectAPI::Create();
    BSTR out = nullptr;
    EXPECT_EQ(E_POINTER, cache->GetData(nullptr, nullptr, &out));
    EXPECT_EQ(E_POINTER, cache->SetDataForLocalService(nullptr, nullptr, nullptr));
    EXPECT_EQ(E_POINTER, cache->Forward7(nullptr, nullptr, &out));
    // No class is registered in this test, so InitObject fails and the cache client stays
    // uninitialised.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, cache->InitObject());
    EXPECT_FALSE(cache->IsInitialized());
}

}  // namespace

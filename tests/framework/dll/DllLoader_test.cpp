/*
 * Tests for DllLoader over FakeDllAPI. A module already in the process is taken by its handle,
 * with its reference count raised so that the later freeLibrary balances it. A module not yet
 * loaded goes through the API's trusted load. Refused loads and a null output pointer are logged.
 * getProcAddress gives null both for an absent export and when the API throws.
 */
#include "framework/dll/DllLoader.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/testing/FakeDllAPI.h"

namespace {

using namespace Ostrand;
using Ostrand::testing::FakeDllAPI;

// Its address is what the fake library exports under CreateObject, so the lookup can be checked by
// pointer.
LONG_PTR Entry() {
    return 1;
}

TEST(DllLoaderTest, AModuleAlreadyLoadedIsTakenWithoutTheTrustCheck) {
    auto api = std::make_shared<FakeDllAPI>();
    // addLoaded marks the library as already present in the process, so no trusted load should
    // follow.
    api->addLoaded(u"/opt/kb\\Brantock.so", {});
    DllLoader loader(api);
    HMODULE module = nullptr;
    ASSERT_TRUE(loader.loadDLL(u"/opt/kb\\Brantock.so", &module));
    EXPECT_EQ(module, api->handleOf(u"/opt/kb\\Brantock.so"));
    EXPECT_TRUE(api->trustedLoads.empty());
    EXPECT_EQ(api->references[u"/opt/kb\\Brantock.so"], 1);  // raised, for the later free
    // freeLibrary drops the raised reference back to 0.
    EXPECT_TRUE(loader.freeLibrary(module));
    EXPECT_EQ(api->references[u"/opt/kb\\Brantock.so"], 0);
}

TEST(DllLoaderTest, AModuleNotYetLoadedGoesThroughTheTrustedLoad) {
    auto api = std::make_shared<FakeDllAPI>();
    api->addLibrary(u"/opt/kb\\Tidewire.so", {});
    DllLoader loader(api);
    HMODULE module = nullptr;
    ASSERT_TRUE(loader.loadDLL(u"/opt/kb\\Tidewire.so", &module));
    // The handle query finds nothing, so exactly one trusted load follows it.
    EXPECT_EQ(api->handleQueries, std::vector<std::u16string>{u"/opt/kb\\Tidewire.so"});
    EXPECT_EQ(api->trustedLoads, std::vector<std::u16string>{u"/opt/kb\\Tidewire.so"});
    EXPECT_NE(module, nullptr);
}

TEST(DllLoaderTest, ARefusedLoadIsLoggedWithItsStatusName) {
    ETWLogging::testing::LogCapture log;
    auto api = std::make_shared<FakeDllAPI>();
    // No library is registered, so the load is refused and module stays null. The status appears
    // in the log by name and number.
    DllLoader loader(api);
    HMODULE module = nullptr;
    EXPECT_FALSE(loader.loadDLL(u"/opt/kb\\Untrusted.so", &module));
    EXPECT_EQ(module, nullptr);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to load library. Error code: "
                             u"MODULE_STATUS_UNSUCCESSFUL(2147483650)."));
    // A null output pointer is refused with a warning.
    EXPECT_FALSE(loader.loadDLL(u"/opt/kb\\Untrusted.so", nullptr));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, u"Invalid pHandle specified. Exiting."));
}

TEST(DllLoaderTest, GetProcAddressGivesNullForAMissingNameAndForASeamThatThrows) {
    ETWLogging::testing::LogCapture log;
    auto api = std::make_shared<FakeDllAPI>();
    api->addLibrary(u"/l.so", {{"CreateObject", &Entry}});
    DllLoader loader(api);
    HMODULE module = nullptr;
    ASSERT_TRUE(loader.loadDLL(u"/l.so", &module));
    EXPECT_EQ(loader.getProcAddress(module, "CreateObject"), &Entry);
    EXPECT_EQ(loader.getProcAddress(module, "Missing"), nullptr);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning,
                             u"getProcAddress was unsuccessful in finding the handle's address"));
    // The exception from the seam is caught inside getProcAddress and turned into null.
    api->throwOnGetProcAddress(true);
    EXPECT_EQ(loader.getProcAddress(module, "CreateObject"), nullptr);
}

}  // namespace

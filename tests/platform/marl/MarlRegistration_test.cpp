// The platform as the system meets it: registered in the machine's registry by its own
// DllRegisterServer, created by class id, used through the system's Marl clients.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <windows.h>
#include <objbase.h>

#include "MarlTestSupport.h"
#include "platformclient/MarlClientAPI.h"
#include "platformclient/MarlGenericCacheObjectAPI.h"

namespace {

using marltest::Bstr;
using marltest::RunTool;

class MarlRegistryTest : public zeltest::MachineTest {
protected:
    // COM is initialized on the test thread and the library registered before each test; ASSERT_EQ
    // on S_OK also fails if COM was already initialized on this thread, since that call returns
    // S_FALSE.
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_EQ(0, RunTool({"register", ZEL_PATH_Marl}));
    }
    // Pairs with the CoInitializeEx in SetUp.
    void TearDown() override { CoUninitialize(); }
};

TEST_F(MarlRegistryTest, APolicyItemStoredByTheToolIsReadThroughTheRegistry) {
    std::ofstream(root() + "/policy.json")
        << R"({"policy_general_settings":{"prod-1":{"message_track":"alertmanager"}}})";
    // The tool stores the file as this application's policy; the client then reads one item of it
    // by its dotted path.
    ASSERT_EQ(0, RunTool({"policy", "set", "5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90",
                          root() + "/policy.json"}));
    auto client = Ostrand::MarlClientAPI::Create();
    ASSERT_EQ(S_OK, client->Initialize());
    Bstr app(u"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90");
    Bstr path(u"policy_general_settings.prod-1.message_track");
    Bstr value;
    ASSERT_EQ(S_OK, client->GetPolicyItem(app.value, path.value, &value.value));
    EXPECT_EQ(u"alertmanager", value.Text());

    // A failure's description reaches the client's last error text.
    Bstr bad(u"../x");
    Bstr none;
    EXPECT_EQ(E_INVALIDARG, client->GetPolicyItem(bad.value, path.value, &none.value));
    EXPECT_NE(std::u16string::npos, client->GetLastErrorText().find(u"application id"));
}

TEST_F(MarlRegistryTest, UnregisteredClassesCannotBeCreated) {
    ASSERT_EQ(0, RunTool({"unregister", ZEL_PATH_Marl}));
    // Create itself does not fail; the missing class registration only shows when Initialize or
    // InitObject tries to create the object.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, Ostrand::MarlClientAPI::Create()->Initialize());
    EXPECT_EQ(REGDB_E_CLASSNOTREG, Ostrand::MarlGenericCacheObjectAPI::Create()->InitObject());
    // Unregistering twice is no error.
    EXPECT_EQ(0, RunTool({"unregister", ZEL_PATH_Marl}));
}

TEST_F(MarlRegistryTest, SecondInitObjectKeepsTheFirstCacheObject) {
    auto cache = Ostrand::MarlGenericCacheObjectAPI::Create();
    ASSERT_EQ(S_OK, cache->InitObject());
    // A second InitObject is refused but leaves the object from the first one in place.
    EXPECT_EQ(E_UNEXPECTED, cache->InitObject());
    EXPECT_TRUE(cache->IsInitialized());
}

// The second process: reads, through the registry and the cache client, what the first wrote.
TEST_F(MarlRegistryTest, ChildReadsTheCacheItem) {
    // EnterChild gives the expected text only when this process was started by RunChildTest; in a
    // normal run it is null and the test skips.
    const char* expected = marltest::EnterChild();
    if (expected == nullptr) {
        GTEST_SKIP() << "runs only as the second process of ALocalCacheItemCrossesProcesses";
    }
    auto cache = Ostrand::MarlGenericCacheObjectAPI::Create();
    ASSERT_EQ(S_OK, cache->InitObject());
    Bstr app(u"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90");
    Bstr key(u"local.hobrin");
    Bstr data;
    ASSERT_EQ(S_OK, cache->GetData(app.value, key.value, &data.value));
    EXPECT_EQ(std::string(expected), marltest::Narrow(data.Text()));
}

TEST_F(MarlRegistryTest, ALocalCacheItemCrossesProcesses) {
    auto cache = Ostrand::MarlGenericCacheObjectAPI::Create();
    ASSERT_EQ(S_OK, cache->InitObject());
    Bstr app(u"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90");
    Bstr key(u"local.hobrin");
    Bstr data(u"{\"last_cadencecall_status\":true}");
    // The parent writes the item, then runs the child test by name in a second process on the same
    // machine root; exit code 0 means the child read back the same data.
    ASSERT_EQ(S_OK, cache->SetDataForLocalService(app.value, key.value, data.value));
    EXPECT_EQ(0, marltest::RunChildTest("MarlRegistryTest.ChildReadsTheCacheItem", root(),
                                        marltest::Narrow(data.Text())));
}

}  // namespace

// A machine seeded only with the command-line tools, read by the system's policy manager and
// messaging utilities through the real platform server: what demos and integration tests rely
// on when they set a machine up.
#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/names/ZelConstants.h"
#include "MarlTestSupport.h"
#include "messaging/policy/PolicyManager.h"
#include "messaging/Utilities.h"
#include "support/ProgramRunner.h"

namespace {

using marltest::RunTool;

class PolicySeedingTest : public marltest::MarlTest {
protected:
    void SetUp() override {
        MarlTest::SetUp();
        client = Ostrand::MarlClientAPI::Create();
        ASSERT_EQ(S_OK, client->Initialize());
    }
    void TearDown() override {
        client.reset();
        MarlTest::TearDown();
    }
    int Reg(const std::vector<std::string>& args) {
        return zeltest::RunProgram(ZEL_PATH_reg, args);
    }

    std::shared_ptr<Ostrand::MarlClientAPI> client;
};

TEST_F(PolicySeedingTest, ToolsSeedWhatThePolicyManagerReads) {
    // The policy is one JSON object built from four concatenated raw strings. "45x" checks that
    // the retry delay is read from its leading digits, and "offers" is present but disabled, so a
    // missing category and a disabled one are not confused.
    const std::string policyFile = root() + "/policy.json";
    std::ofstream(policyFile)
        << R"({"policy_general_settings":{"request_timeout":"12",)"
        << R"("app1":{"retry_frequency":"45x","track":"AlertManager",)"
        << R"("message_categories":{"tips":{"enabled":"1"},"offers":{"enabled":"0"}},)"
        << R"("cache_integrity_params":[{"key":"lang","serve_stale":true}]}}})";
    // The messaging application id is a UTF-16 constant, and the tool takes a narrow argument.
    // Each code unit is cast to char, which keeps the text only when it is ASCII.
    std::string appId;
    for (const char16_t c : std::u16string(Messaging::Constants::kMessagingApplicationId)) {
        appId.push_back(static_cast<char>(c));
    }
    // The tools must exit with 0. The policy is stored under the messaging application id, while
    // the cache entry for app1 carries the cadence status that GetLastCadenceCallStatus reads back
    // below.
    ASSERT_EQ(0, RunTool({"policy", "set", appId, policyFile}));
    ASSERT_EQ(0, RunTool({"cache", "set", "app1", "local.hobrin",
                          R"({"last_cadencecall_status":true})"}));
    const std::string settings = "HKLM\\Software\\Quillon\\ZEL\\Settings";
    // Enabled and Frequency are written with /scrambled, the form IsEnabled and GetFrequency read.
    // /f overwrites an existing value without prompting, so reruns on the same root do not stop.
    ASSERT_EQ(0, Reg({"add", settings, "/v", "Enabled", "/t", "REG_DWORD", "/d", "1", "/scrambled",
                      "/f"}));
    ASSERT_EQ(0, Reg({"add", settings, "/v", "Frequency", "/t", "REG_DWORD", "/d", "600",
                      "/scrambled", "/f"}));
    // Install Dir lies under the per-test root, so only its "/zel" suffix can be checked at the
    // end.
    ASSERT_EQ(0, Reg({"add", "HKLM\\Software\\Quillon\\ZEL", "/v", "Install Dir", "/d",
                      root() + "/zel", "/f"}));
    ASSERT_EQ(0,
              Reg({"add", "HKLM\\Software\\Quillon\\ZEL", "/v", "Version", "/d", "2.1.0", "/f"}));
    ASSERT_EQ(0, Reg({"add", "HKLM\\Software\\Quillon\\ZEL\\Cache\\app1", "/v", "lastsync", "/d",
                      "20240501", "/f"}));

    // The manager is built only after every value is seeded, so nothing it reads can predate the
    // seeding.
    Messaging::PolicyManager policy;
    EXPECT_TRUE(policy.IsEnabled());
    DWORD value = 0;
    EXPECT_TRUE(policy.GetFrequency(value));
    EXPECT_EQ(600u, value);
    EXPECT_TRUE(policy.GetRetryDelay(u"app1", client, value));
    EXPECT_EQ(45u, value);
    EXPECT_TRUE(policy.GetRetries(u"app1", client, value));
    // The retry count is absent from the policy, yet the call still succeeds and yields 10.
    EXPECT_EQ(10u, value);  // not in the policy
    EXPECT_TRUE(policy.GetRequestTimeout(client, value));
    EXPECT_EQ(12u, value);
    std::u16string track;
    // The track comes back lower-cased ("AlertManager" becomes "alertmanager"), with 2001 as the
    // status this read reports.
    EXPECT_EQ(2001, policy.GetMessageTrack(u"app1", client, track).status);
    EXPECT_EQ(u"alertmanager", track);
    EXPECT_TRUE(policy.CheckCategoryEnabled(u"tips", u"app1", client).value);
    EXPECT_FALSE(policy.CheckCategoryEnabled(u"offers", u"app1", client).value);
    Messaging::CacheIntegrityKeyMap keys;
    // 0 is success here. serve_stale true becomes the map entry lang -> true.
    EXPECT_EQ(0u, policy.GetCacheIntegrityParamKeys(u"app1", client, keys));
    EXPECT_EQ((Messaging::CacheIntegrityKeyMap{{u"lang", true}}), keys);

    bool cadence = false;
    EXPECT_EQ(0u, Messaging::Utilities::GetLastCadenceCallStatus(u"app1", cadence));
    EXPECT_TRUE(cadence);
    // ZelRegistry reads the Version and Cache\app1\lastsync values written with reg above.
    Messaging::Utilities::ZelRegistry zel;
    EXPECT_EQ(u"2.1.0", zel.GetZELVersion());
    std::u16string lastSync;
    EXPECT_EQ(0u, zel.GetLastSync(u"app1", lastSync));
    EXPECT_EQ(u"20240501", lastSync);
    std::u16string installDir;
    EXPECT_TRUE(policy.GetInstallDir(installDir));
    // The comparison covers only the last four characters because the rest of the path is the
    // run's root().
    EXPECT_EQ(std::u16string(u"/zel"), installDir.substr(installDir.size() - 4));
}

}  // namespace

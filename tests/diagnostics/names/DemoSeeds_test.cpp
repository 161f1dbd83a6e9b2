// The demo's checked-in data agrees with the system it drives: the ids it seeds are the system's
// own, and the keys the platform signs tokens with are the machine's.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "diagnostics/names/ZelConstants.h"
#include "foundation/HelperFunctions.h"

namespace {

// KEY=VALUE lines of a data file; comments and blank lines skipped.
std::map<std::string, std::string> ReadPairs(const std::string& name) {
    std::ifstream in(std::string(ZEL_DEMO_DATA) + "/" + name);
    EXPECT_TRUE(in) << name;
    std::map<std::string, std::string> pairs;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t equals = line.find('=');
        EXPECT_NE(equals, std::string::npos) << name << ": " << line;
        if (equals != std::string::npos) {
            pairs[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return pairs;
}

std::string ReadText(const std::string& name) {
    std::ifstream in(std::string(ZEL_DEMO_DATA) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DemoSeedsTest, MessagingApplicationIsTheSystemsOwn) {
    auto seeds = ReadPairs("seeds.env");
    EXPECT_EQ(seeds["MESSAGING_APP"],
              helper::ToUTF8(Messaging::Constants::kMessagingApplicationId));
}

TEST(DemoSeedsTest, PolicyAndTokensMatchTheSeededApplicationAndKeys) {
    auto seeds = ReadPairs("seeds.env");
    ASSERT_FALSE(seeds["APP"].empty());
    EXPECT_NE(ReadText("policy.json").find("\"" + seeds["APP"] + "\""), std::string::npos);
    auto keys = ReadPairs("service.keys");
    const std::string tokens = ReadText("tokens.json");
    ASSERT_FALSE(keys["ServiceAppKey"].empty());
    ASSERT_FALSE(keys["ServiceSharedKey"].empty());
    EXPECT_NE(tokens.find("\"appkey\": \"" + keys["ServiceAppKey"] + "\""), std::string::npos);
    EXPECT_NE(tokens.find("\"sharedkey\": \"" + keys["ServiceSharedKey"] + "\""),
              std::string::npos);
}

// The version a vault description names.
std::string VaultVersion(const std::string& name) {
    rapidjson::Document vault;
    vault.Parse(ReadText(name).c_str());
    EXPECT_FALSE(vault.HasParseError()) << name;
    return vault.IsObject() && vault.HasMember("version") && vault["version"].IsString()
               ? vault["version"].GetString()
               : "";
}

// The digest the service's answer carries announces the newer vault the content server
// publishes, for the seeded application and device; the installed vault is the registry's.
TEST(DemoSeedsTest, TheServicesDigestAnnouncesThePublishedVault) {
    auto seeds = ReadPairs("seeds.env");
    EXPECT_EQ(seeds["LASTSYNC"], VaultVersion("vault-installed.json"));
    const std::string newVersion = VaultVersion("vault-new.json");
    EXPECT_NE(seeds["LASTSYNC"], newVersion);

    rapidjson::Document scenario;
    scenario.Parse(ReadText("scenario.json").c_str());
    ASSERT_FALSE(scenario.HasParseError());
    const auto& answers = scenario["routes"]["messages/from-category"];
    ASSERT_TRUE(answers.IsArray() && !answers.Empty());
    rapidjson::Document digest;
    digest.Parse(answers[0]["zelcache"].GetString());
    ASSERT_FALSE(digest.HasParseError());
    EXPECT_EQ(seeds["APP"], digest["app_id"].GetString());
    EXPECT_EQ(seeds["DEVICE"], digest["client_id"].GetString());
    EXPECT_EQ(newVersion, digest["lastsync"].GetString());
    EXPECT_EQ("https://vault.quillon/vaults/" + seeds["APP"] + ".gz",
              std::string(digest["cache_content_url"].GetString()));
}

}  // namespace

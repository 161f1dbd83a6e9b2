#include "modules/vault/store/MessageHiveRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "VaultFixture.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "modules/vault/store/VessoryFacad.h"

namespace {

using vaulttest::FakeFacilitator;
using vaulttest::FakeMarl;
using vaulttest::FakePolicy;
using vaulttest::StandardVault;

constexpr char kViewers[] = R"({"viewers":["Toast","Banner"]})";

QueryCacheRequest ViewersRequest(const std::u16string& app) {
    QueryCacheRequest request;
    request.appid = app;
    request.culture = u"en-us";
    request.eventtype = u"cadence";
    request.category = u"tips";
    return request;
}

class HiveRegistryTest : public vaulttest::VaultTest {
protected:
    std::u16string Path(const std::string& file) {
        return helper::ToWString((CacheFolder() / file).string());
    }

    // A facade over this test's registry, with the fake facilitator and a recording sleeper.
    CVessoryFacad Facade() {
        return CVessoryFacad({.registry = &registry,
                              .makeFacilitator =
                                  [this](const std::u16string&) {
                                      return std::static_pointer_cast<Messaging::Facilitator>(
                                          facilitator);
                                  },
                              .sleep =
                                  [this](DWORD ms) {
                                      sleeps.push_back(ms);
                                      if (onSleep) {
                                          onSleep();
                                      }
                                  }});
    }

    ExceptionReporting::testing::ExceptionCapture reports;
    std::shared_ptr<FakeMarl> marl = std::make_shared<FakeMarl>();
    std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
    std::shared_ptr<FakeFacilitator> facilitator = std::make_shared<FakeFacilitator>();
    messageHiveRegistry registry{vaulttest::PartsFor(marl, policy)};
    std::vector<DWORD> sleeps;
    std::function<void()> onSleep;
};

TEST_F(HiveRegistryTest, NamesAreLowerCasedAndAttachedOnce) {
    Make("APP.db", StandardVault());
    EXPECT_EQ(registry.attach("APP", Path("APP.db")), 0u);
    EXPECT_EQ(registry.attach("app", Path("APP.db")), 5010u);
    auto hive = registry.acquire("aPp");
    ASSERT_NE(hive, nullptr);
    EXPECT_EQ(hive->useCount.load(), 1);
    EXPECT_EQ(registry.detach("App"), 170u);
    EXPECT_EQ(registry.release("APP", hive), 0u);
    EXPECT_EQ(hive->useCount.load(), 0);
    EXPECT_EQ(registry.detach("App"), 0u);
    EXPECT_EQ(hive->Database()->Handle(), nullptr);
    EXPECT_EQ(registry.detach("app"), 1168u);
    EXPECT_EQ(registry.acquire("app"), nullptr);

    Make("bad.db", StandardVault(), {.plain = true});
    EXPECT_EQ(registry.attach("bad", Path("bad.db")), 4313u);
    EXPECT_EQ(registry.acquire("bad"), nullptr);
    EXPECT_EQ(registry.attach("none", Path("none.db")), 2u);
}

TEST_F(HiveRegistryTest, AReaderOutlivesDetachAllAndReleasesOnlyItsOwnHive) {
    Make("app.db", StandardVault());
    ASSERT_EQ(registry.attach("app", Path("app.db")), 0u);
    auto held = registry.acquire("app");
    ASSERT_NE(held, nullptr);
    std::weak_ptr<VessoryDatabase> database = held->Database();
    registry.detachAll();
    EXPECT_EQ(registry.acquire("app"), nullptr);

    // The held hive still reads.
    std::string viewers;
    EXPECT_EQ(held->GetViewers(facilitator, ViewersRequest(u"app"), viewers), 0u);
    EXPECT_EQ(viewers, kViewers);

    // Attached again meanwhile: releasing the old hive leaves the new one alone.
    ASSERT_EQ(registry.attach("app", Path("app.db")), 0u);
    EXPECT_EQ(registry.release("app", held), 1168u);
    EXPECT_EQ(registry.detach("app"), 0u);
    held.reset();
    EXPECT_TRUE(database.expired());
}

TEST_F(HiveRegistryTest, InitializeAttachesGoodVaultsAndSkipsTheRest) {
    Make("app.db", StandardVault());
    Make("MIXED.db", StandardVault());
    Make("broken.db", StandardVault(), {.plain = true});
    // Names that are no application id are skipped before anything is opened.
    for (const char* name : {"bad name.db", "a.b.db", ".db"}) {
        std::ofstream(CacheFolder() / name) << "not looked at";
    }
    std::filesystem::create_directories(CacheFolder() / "folder.db");
    CVessoryFacad facade = Facade();
    EXPECT_EQ(facade.Initialize(), 0u);

    std::string viewers;
    EXPECT_EQ(facade.GetViewers(ViewersRequest(u"app"), viewers), 0u);
    EXPECT_EQ(viewers, kViewers);
    EXPECT_EQ(facade.GetViewers(ViewersRequest(u"Mixed"), viewers), 0u);
    EXPECT_EQ(viewers, kViewers);
    for (const char16_t* app : {u"broken", u"bad name", u"a.b", u"", u"folder"}) {
        viewers = "stale";
        EXPECT_EQ(facade.GetViewers(ViewersRequest(app), viewers), 4312u);
        EXPECT_EQ(viewers, "");
    }
    // A second start finds the same names attached and still succeeds.
    EXPECT_EQ(facade.Initialize(), 0u);
}

// Files of one application in other letter case (left by an older update): the one written last
// serves, under the canonical name; the others are reported and left, unless one held the
// canonical name. A served file readable by all becomes its owner's alone.
TEST_F(HiveRegistryTest, InitializeServesOneFilePerNameTheOneWrittenLast) {
    struct File {
        const char* name;
        const char* version;
        int hoursOld;
    };
    const struct {
        const char* what;
        std::vector<File> files;
        const char* served;
        std::vector<std::string> left;
    } cases[] = {
        {"canonical written last",
         {{"APP1.db", "v1", 2}, {"app1.db", "v2", 1}},
         "v2",
         {"APP1.db", "app1.db"}},
        {"other case written last",
         {{"app1.db", "v1", 2}, {"APP1.db", "v2", 1}},
         "v2",
         {"app1.db"}},
        {"written together",
         {{"App1.db", "v1", 1}, {"app1.db", "v2", 1}, {"APP1.db", "v3", 1}},
         "v2",
         {"APP1.db", "App1.db", "app1.db"}},
        {"alone", {{"App1.db", "v1", 1}}, "v1", {"app1.db"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(CacheFolder());
        ETWLogging::testing::LogCapture log;
        const auto now = std::filesystem::file_time_type::clock::now();
        for (const auto& file : c.files) {
            const std::string path = Make(file.name, StandardVault(file.version));
            std::filesystem::permissions(path, std::filesystem::perms(0644));
            std::filesystem::last_write_time(path, now - std::chrono::hours(file.hoursOld));
        }
        messageHiveRegistry fresh(vaulttest::PartsFor(marl, policy));
        CVessoryFacad facade({.registry = &fresh, .makeFacilitator = {}, .sleep = {}});
        ASSERT_EQ(facade.Initialize(), 0u);

        auto hive = fresh.acquire("app1");
        ASSERT_NE(hive, nullptr);
        std::string version;
        EXPECT_EQ(GetValueByKey(*hive->Database(), "Resources", "Key", "Value",
                                vaultfile::kVersionKey, version),
                  0u);
        EXPECT_EQ(version, c.served);
        fresh.release("app1", hive);
        fresh.detachAll();

        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(CacheFolder())) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(std::filesystem::status(CacheFolder() / "app1.db").permissions(),
                  std::filesystem::perms(0600));
        EXPECT_EQ(log.Contains(ETWLogging::LevelError, u"is not used"), c.files.size() > 1);
    }
}

TEST_F(HiveRegistryTest, InitializeNeedsACacheFolder) {
    CVessoryFacad facade = Facade();
    EXPECT_EQ(facade.Initialize(), 0u);  // an empty folder made on demand
    EXPECT_TRUE(std::filesystem::is_directory(CacheFolder()));
    EXPECT_EQ(CVessoryFacad::GetHiveNameFromPath(u"C:\\zel\\Cache\\My.App.db"), u"My.App");
    EXPECT_EQ(CVessoryFacad::GetHiveNameFromPath(u"/zel/Cache/app.db"), u"app");

    Ostrand::QnRegAPI registryApi;
    ASSERT_EQ(registryApi.RegWriteValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\",
                                        u"Install Dir", REG_SZ, u"", sizeof(char16_t), 0),
              0);
    EXPECT_EQ(facade.Initialize(), 267u);
    EXPECT_EQ(facade.GetCacheFolder(), u"");
}

TEST_F(HiveRegistryTest, DetachWaitsForAReaderInHalfSecondSteps) {
    Make("app.db", StandardVault());
    CVessoryFacad facade = Facade();
    ASSERT_EQ(facade.Initialize(), 0u);
    EXPECT_EQ(facade.detachHiveWithRetry("other"), 0u);
    EXPECT_TRUE(sleeps.empty());

    auto held = registry.acquire("app");
    EXPECT_EQ(facade.detachHiveWithRetry("APP"), 170u);
    EXPECT_EQ(sleeps, std::vector<DWORD>(20, 500));

    sleeps.clear();
    onSleep = [&] {
        if (sleeps.size() == 3) {
            registry.release("app", held);
        }
    };
    EXPECT_EQ(facade.detachHiveWithRetry("app"), 0u);
    EXPECT_EQ(sleeps.size(), 3u);
    EXPECT_EQ(registry.acquire("app"), nullptr);
}

TEST_F(HiveRegistryTest, AfterDetachAllNothingIsAnswered) {
    Make("app.db", StandardVault());
    CVessoryFacad facade = Facade();
    ASSERT_EQ(facade.Initialize(), 0u);
    registry.detachAll();
    std::string text = "stale";
    EXPECT_EQ(facade.GetViewers(ViewersRequest(u"app"), text), 4312u);
    GetContentRequest content;
    content.appid = u"app";
    EXPECT_EQ(facade.GetContent(content, {}, text), 4312u);
    EXPECT_EQ(text, "");
    std::vector<std::u16string> keys;
    EXPECT_EQ(facade.CheckCacheIntegrity({.appid = u"app"}, keys), 0u);
    EXPECT_TRUE(keys.empty());
}

TEST_F(HiveRegistryTest, FacadeTellsPolicyOffFromNothingStored) {
    Make("app.db", StandardVault());
    CVessoryFacad facade = Facade();
    ASSERT_EQ(facade.Initialize(), 0u);
    bool disabled = false;
    std::string text;
    QueryCacheRequest other = ViewersRequest(u"app");
    other.category = u"offers";
    EXPECT_EQ(facade.GetViewers(other, text, &disabled), 0u);
    EXPECT_FALSE(disabled);
    facilitator->categoryEnabled = false;
    EXPECT_EQ(facade.GetViewers(ViewersRequest(u"app"), text, &disabled), 0u);
    EXPECT_TRUE(disabled);
}

// Readers of one hive keep getting answers while other threads attach and detach hives and
// the registry is emptied under them.
TEST_F(HiveRegistryTest, ReadersRunWhileOthersAttachAndDetach) {
    Make("app.db", StandardVault());
    Make("other.db", StandardVault("v2"));
    CVessoryFacad facade = Facade();
    ASSERT_EQ(facade.Initialize(), 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                std::string viewers;
                const DWORD result = facade.GetViewers(ViewersRequest(u"app"), viewers);
                if (result == 0 && viewers == kViewers) {
                    ++answers;
                } else if (result != 4312) {
                    ++wrong;
                }
            }
        });
    }
    std::thread changer([&] {
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(facade.detachHiveWithRetry("other"), 0u);
            EXPECT_EQ(registry.attach("other", Path("other.db")), 0u);
        }
    });
    changer.join();
    registry.detachAll();
    ASSERT_EQ(registry.attach("app", Path("app.db")), 0u);
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

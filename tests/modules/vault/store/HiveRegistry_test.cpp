/*
 * Exercises messageHiveRegistry, which maps lower-cased application names to open vault hives, and
 * CVessoryFacad, which fills the registry from the cache folder and answers requests through it.
 * Readers borrow a hive with acquire and hand it back with release. Detach is refused while a hive
 * is borrowed, and detachHiveWithRetry sleeps on the injected clock between tries. Several tests
 * act inside those sleeps through the clock's onWait hook, and others run reader threads while
 * hives are attached, detached or cleared. InitializeServesTest lays out one application's files
 * in different letter case and checks which one serves and where the rest end up.
 */
#include "modules/vault/store/MessageHiveRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "VaultFixture.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/time/testing/FakeClock.h"
#include "modules/vault/store/VessoryFacad.h"
#include "support/OtherUser.h"

namespace {

using vaulttest::FakeFacilitator;
using vaulttest::FakeMarl;
using vaulttest::FakePolicy;
using vaulttest::StandardVault;

constexpr char kViewers[] = R"({"viewers":["Toast","Banner"]})";

// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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

    // A facade over this test's registry, with the fake facilitator and a clock whose sleeps
    // pass at once and are recorded.
    CVessoryFacad Facade() {
        // The hook sees every wait of the clock, but only sleeps are recorded. onSleep runs inside
        // the sleep, so a test can act while the facade is between tries.
        clock->onWait = [this](const Ambertide::testing::FakeClock::Wait& wait) {
            if (wait.kind == Ambertide::testing::FakeClock::WaitKind::Sleep) {
                sleeps.push_back(static_cast<DWORD>(wait.milliseconds));
                if (onSleep) {
                    onSleep();
                }
            }
        };
        // The facilitator factory ignores the app name and always returns the one shared fake, so
        // flags set on it reach every request.
        return CVessoryFacad({.registry = &registry,
                              .makeFacilitator =
                                  [this](const std::u16string&) {
                                      return std::static_pointer_cast<Messaging::Facilitator>(
                                          facilitator);
                                  },
                              .clock = clock});
    }

    ExceptionReporting::testing::ExceptionCapture reports;
    std::shared_ptr<FakeMarl> marl = std::make_shared<FakeMarl>();
    std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
    std::shared_ptr<FakeFacilitator> facilitator = std::make_shared<FakeFacilitator>();
    // Built from the same fakes as the vault fixture, and shared by reference with every facade
    // this fixture makes.
    messageHiveRegistry registry{vaulttest::PartsFor(marl, policy)};
    std::shared_ptr<Ambertide::testing::FakeClock> clock =
        Ambertide::testing::FakeClock::AdvancingOnWait();
    std::vector<DWORD> sleeps;
    std::function<void()> onSleep;
};

TEST_F(HiveRegistryTest, NamesAreLowerCasedAndAttachedOnce) {
    Make("APP.db", StandardVault());
    EXPECT_EQ(registry.attach("APP", Path("APP.db")), 0u);
    // Names are lower-cased before lookup, so app is the same entry and the second attach fails
    // with 5010.
    EXPECT_EQ(registry.attach("app", Path("APP.db")), 5010u);
    auto hive = registry.acquire("aPp");
    ASSERT_NE(hive, nullptr);
    EXPECT_EQ(hive->useCount.load(), 1);
    // Detach is refused with 170 while the acquired hive's use count is 1.
    EXPECT_EQ(registry.detach("App"), 170u);
    EXPECT_EQ(registry.release("APP", hive), 0u);
    EXPECT_EQ(hive->useCount.load(), 0);
    EXPECT_EQ(registry.detach("App"), 0u);
    // After a successful detach, the hive's database handle is closed.
    EXPECT_EQ(hive->Database()->Handle(), nullptr);
    // A second detach finds no entry and returns 1168.
    EXPECT_EQ(registry.detach("app"), 1168u);
    EXPECT_EQ(registry.acquire("app"), nullptr);

    Make("bad.db", StandardVault(), {.plain = true});
    // A file made with the plain option fails to attach with 4313 and leaves no entry; a missing
    // file gives 2.
    EXPECT_EQ(registry.attach("bad", Path("bad.db")), 4313u);
    EXPECT_EQ(registry.acquire("bad"), nullptr);
    EXPECT_EQ(registry.attach("none", Path("none.db")), 2u);
}

TEST_F(HiveRegistryTest, AReaderOutlivesDetachAllAndReleasesOnlyItsOwnHive) {
    Make("app.db", StandardVault());
    ASSERT_EQ(registry.attach("app", Path("app.db")), 0u);
    auto held = registry.acquire("app");
    ASSERT_NE(held, nullptr);
    // The weak pointer lets the test see when the last owner of the database lets go.
    std::weak_ptr<VessoryDatabase> database = held->Database();
    // detachAll drops the registry's entry while the reader still holds the hive.
    registry.detachAll();
    EXPECT_EQ(registry.acquire("app"), nullptr);

    // The held hive still reads.
    std::string viewers;
    EXPECT_EQ(held->GetViewers(facilitator, ViewersRequest(u"app"), viewers), 0u);
    EXPECT_EQ(viewers, kViewers);

    // Attached again meanwhile: releasing the old hive leaves the new one alone.
    ASSERT_EQ(registry.attach("app", Path("app.db")), 0u);
    // release matches the hive object, not just the name. The old hive is not the attached one, so
    // the result is 1168 and the new entry stays attached.
    EXPECT_EQ(registry.release("app", held), 1168u);
    EXPECT_EQ(registry.detach("app"), 0u);
    held.reset();
    // Once the held pointer is gone nothing else owns the database, so it is destroyed.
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
    // A directory whose name ends in .db is skipped as well.
    std::filesystem::create_directories(CacheFolder() / "folder.db");
    CVessoryFacad facade = Facade();
    EXPECT_EQ(facade.Initialize(), 0u);

    std::string viewers;
    EXPECT_EQ(facade.GetViewers(ViewersRequest(u"app"), viewers), 0u);
    EXPECT_EQ(viewers, kViewers);
    EXPECT_EQ(facade.GetViewers(ViewersRequest(u"Mixed"), viewers), 0u);
    EXPECT_EQ(viewers, kViewers);
    // Each unattached name answers 4312 and clears the output, which is set to stale first so the
    // clearing shows.
    for (const char16_t* app : {u"broken", u"bad name", u"a.b", u"", u"folder"}) {
        viewers = "stale";
        EXPECT_EQ(facade.GetViewers(ViewersRequest(app), viewers), 4312u);
        EXPECT_EQ(viewers, "");
    }
    // A second start finds the same names attached and still succeeds.
    EXPECT_EQ(facade.Initialize(), 0u);
}

// Files of one application in other letter case (left by an older update, or one that could not
// be opened) at start, and what the folder holds afterwards.
struct ServeFile {
    const char* name;
    const char* version;  // null: not a vault
    // Age of the file's modification time in hours; a smaller number is newer.
    int hoursOld;
    // Owner uid and gid passed to chown.
    uid_t owner = 0;
};
struct ServeCase {
    const char* what;
    std::vector<ServeFile> files;
    const char* served;  // null: nothing attaches
    // Every name in the folder afterwards, with the file it held before.
    std::vector<std::pair<std::string, std::string>> after;
    // Cases that chown to another user run only as root.
    bool needsRoot = false;
};

class InitializeServesTest : public HiveRegistryTest {
protected:
    // Builds the three vault versions once, then runs each case in a freshly emptied folder.
    void ExpectServed(const std::vector<ServeCase>& cases) {
        // Each version is made once (a vault's key derivation is slow) and copied where used.
        std::map<std::string, std::string> vaults;
        for (const char* version : {"v1", "v2", "v3"}) {
            // Each case removes the folder, so only the bytes kept in the map are reused.
            vaults[version] = ReadBytes(Make(std::string(version) + ".db", StandardVault(version)));
        }
        for (const auto& c : cases) {
            // chown to another user needs root, so those cases are skipped for any other user.
            if (c.needsRoot && ::geteuid() != 0) {
                continue;
            }
            SCOPED_TRACE(c.what);
            ExpectServed(c, vaults);
        }
    }

private:
    void ExpectServed(const ServeCase& c, std::map<std::string, std::string>& vaults) {
        std::filesystem::remove_all(CacheFolder());
        std::filesystem::create_directories(CacheFolder());
        ETWLogging::testing::LogCapture log;
        const auto now = std::filesystem::file_time_type::clock::now();
        std::map<std::string, std::string> bytes;
        for (const auto& file : c.files) {
            const std::filesystem::path path = CacheFolder() / file.name;
            // A file that is not a vault holds text with its own name, so every file's bytes
            // differ and can be traced after renames.
            std::ofstream(path, std::ios::binary)
                << (file.version != nullptr ? vaults[file.version]
                                            : std::string("not a vault: ") + file.name);
            // Every file starts at 0644, so the served file's later 0600 comes from the facade.
            std::filesystem::permissions(path, std::filesystem::perms(0644));
            ASSERT_EQ(::chown(path.c_str(), file.owner, file.owner), 0);
            // Back-dating from one shared now makes the hour counts the only source of order;
            // equal counts give equal times.
            std::filesystem::last_write_time(path, now - std::chrono::hours(file.hoursOld));
            bytes[file.name] = ReadBytes(path);
        }
        // A fresh registry for each case, so nothing from an earlier case is attached.
        messageHiveRegistry fresh(vaulttest::PartsFor(marl, policy));
        CVessoryFacad facade({.registry = &fresh, .makeFacilitator = {}, .clock = nullptr});
        ASSERT_EQ(facade.Initialize(), 0u);

        // The served vault always answers to the lower-case name app1.
        auto hive = fresh.acquire("app1");
        ASSERT_EQ(hive != nullptr, c.served != nullptr);
        if (hive != nullptr) {
            std::string version;
            // The version key in the Resources table tells which copy serves.
            EXPECT_EQ(GetValueByKey(*hive->Database(), "Resources", "Key", "Value",
                                    vaultfile::kVersionKey, version),
                      0u);
            EXPECT_EQ(version, c.served);
            fresh.release("app1", hive);
        }
        // Detaching before the listing means the served file's database is closed when its bytes
        // are read.
        fresh.detachAll();

        std::vector<std::pair<std::string, std::string>> after;
        // Each file in the folder is matched back to the original whose bytes it holds, or ? if
        // none, so a rename shows as a new name with an old origin.
        for (const auto& entry : std::filesystem::directory_iterator(CacheFolder())) {
            const std::string content = ReadBytes(entry.path());
            std::string was = "?";
            for (const auto& [before, held] : bytes) {
                if (held == content) {
                    was = before;
                }
            }
            after.emplace_back(entry.path().filename().string(), was);
        }
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, c.after);
        if (c.served != nullptr && !c.needsRoot) {
            EXPECT_EQ(std::filesystem::status(CacheFolder() / "app1.db").permissions(),
                      std::filesystem::perms(0600));
        }
        // Outside the root-only case, a Moved to error is logged exactly when a file served and at
        // least one other file remained. The owned-by-another-user error is logged only in the
        // root-only case.
        EXPECT_EQ(log.Contains(ETWLogging::LevelError, u"Moved to"),
                  c.served != nullptr && c.after.size() > 1 && !c.needsRoot);
        EXPECT_EQ(log.Contains(ETWLogging::LevelError, u"left where it is: owned by another user"),
                  c.needsRoot);
    }
};

// The newest file that attaches serves, under the canonical name: a newer file that cannot be
// opened as a vault does not win over an older one that can.
TEST_F(InitializeServesTest, TheNewestFileThatAttaches) {
    // In the first case APP1.db is 2 hours old and app1.db 1 hour old, so app1.db is newer and
    // serves v2, while APP1.db moves to app1.db.unused-1. With equal ages the canonical name wins,
    // and a newer file that is not a vault loses to an older one that is.
    ExpectServed({
        {"canonical written last",
         {{"APP1.db", "v1", 2}, {"app1.db", "v2", 1}},
         "v2",
         {{"app1.db", "app1.db"}, {"app1.db.unused-1", "APP1.db"}}},
        {"other case written last",
         {{"app1.db", "v1", 2}, {"APP1.db", "v2", 1}},
         "v2",
         {{"app1.db", "APP1.db"}, {"app1.db.unused-1", "app1.db"}}},
        {"a newer file that does not attach does not win",
         {{"app1.db", "v1", 2}, {"APP1.db", nullptr, 1}},
         "v1",
         {{"app1.db", "app1.db"}, {"app1.db.unused-1", "APP1.db"}}},
        {"written together: the canonical name first",
         {{"App1.db", "v1", 1}, {"app1.db", "v2", 1}, {"APP1.db", "v3", 1}},
         "v2",
         {{"app1.db", "app1.db"},
          {"app1.db.unused-1", "APP1.db"},
          {"app1.db.unused-2", "App1.db"}}},
        {"alone", {{"App1.db", "v1", 1}}, "v1", {{"app1.db", "App1.db"}}},
    });
}

// The files not used are moved aside to the first free "app1.db.unused-<n>" and reported with
// where they went; no file is ever renamed over another, and what is not the process's own
// regular file is reported and left as it is.
TEST_F(InitializeServesTest, TheOthersAreMovedAsideAndNothingIsOverwritten) {
    // With unused-1 already taken, the replaced app1.db goes to unused-2 and the taken name keeps
    // its file. When nothing attaches, every file stays where it is. Another user's newer file at
    // the canonical name is neither served nor moved, and the older APP1.db serves under its own
    // name.
    ExpectServed({
        {"an unused name already taken is skipped",
         {{"app1.db.unused-1", nullptr, 5}, {"app1.db", "v1", 2}, {"APP1.db", "v2", 1}},
         "v2",
         {{"app1.db", "APP1.db"},
          {"app1.db.unused-1", "app1.db.unused-1"},
          {"app1.db.unused-2", "app1.db"}}},
        {"none attaches: all are left",
         {{"App1.db", nullptr, 2}, {"app1.db", nullptr, 1}},
         nullptr,
         {{"App1.db", "App1.db"}, {"app1.db", "app1.db"}}},
        {"another user's newer file at the canonical name is left and never served",
         {{"APP1.db", "v1", 2}, {"app1.db", "v2", 1, zeltest::kNobodyId}},
         "v1",
         {{"APP1.db", "APP1.db"}, {"app1.db", "app1.db"}},
         true},
    });
}

TEST_F(HiveRegistryTest, InitializeNeedsACacheFolder) {
    CVessoryFacad facade = Facade();
    EXPECT_EQ(facade.Initialize(), 0u);  // an empty folder made on demand
    EXPECT_TRUE(std::filesystem::is_directory(CacheFolder()));
    // The hive name is the last path part without .db, keeping inner dots and letter case, for
    // either separator.
    EXPECT_EQ(CVessoryFacad::GetHiveNameFromPath(u"C:\\zel\\Cache\\My.App.db"), u"My.App");
    EXPECT_EQ(CVessoryFacad::GetHiveNameFromPath(u"/zel/Cache/app.db"), u"app");

    Ostrand::QnRegAPI registryApi;
    // An install directory set to an empty string in the registry makes Initialize fail with 267
    // and leaves the cache folder empty.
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
    // Detaching a name that is not attached succeeds at once, without a single sleep.
    EXPECT_EQ(facade.detachHiveWithRetry("other"), 0u);
    EXPECT_TRUE(sleeps.empty());

    auto held = registry.acquire("app");
    // With a reader holding the hive, the detach tries again after each of 20 sleeps of 500 ms and
    // then gives up with 170.
    EXPECT_EQ(facade.detachHiveWithRetry("APP"), 170u);
    EXPECT_EQ(sleeps, std::vector<DWORD>(20, 500));

    // A detach given up leaves the hive serving new readers as before.
    std::string viewers;
    EXPECT_EQ(facade.GetViewers(ViewersRequest(u"app"), viewers), 0u);
    EXPECT_EQ(viewers, kViewers);

    sleeps.clear();
    // The third sleep releases the reader, so the next try succeeds and no further sleep follows.
    onSleep = [&] {
        if (sleeps.size() == 3) {
            registry.release("app", held);
        }
    };
    EXPECT_EQ(facade.detachHiveWithRetry("app"), 0u);
    EXPECT_EQ(sleeps.size(), 3u);
    EXPECT_EQ(registry.acquire("app"), nullptr);
}

// While a detach waits for the readers that are in, a new request finds no hive, as it does
// while the file is replaced: it is never served from a file about to be swapped.
TEST_F(HiveRegistryTest, AReaderArrivingWhileADetachWaitsFindsNoHive) {
    Make("app.db", StandardVault());
    Make("other.db", StandardVault("v2"));
    CVessoryFacad facade = Facade();
    ASSERT_EQ(facade.Initialize(), 0u);
    auto held = registry.acquire("app");
    ASSERT_NE(held, nullptr);
    GetContentRequest content;
    content.appid = u"app";
    // These checks run during each sleep of the detach, while it waits for the held reader.
    onSleep = [&] {
        SCOPED_TRACE(sleeps.size());
        std::string text = "stale";
        EXPECT_EQ(facade.GetViewers(ViewersRequest(u"APP"), text), 4312u);
        EXPECT_EQ(text, "");
        EXPECT_EQ(facade.GetContent(content, {}, text), 4312u);
        std::vector<std::u16string> keys;
        // The integrity check finds no hive and returns 0 with no keys rather than an error.
        EXPECT_EQ(facade.CheckCacheIntegrity({.appid = u"app"}, keys), 0u);
        EXPECT_TRUE(keys.empty());
        EXPECT_EQ(registry.acquire("app"), nullptr);
        // Other hives serve on, and the reader that was in reads on.
        EXPECT_EQ(facade.GetViewers(ViewersRequest(u"other"), text), 0u);
        EXPECT_EQ(text, kViewers);
        EXPECT_EQ(held->GetViewers(facilitator, ViewersRequest(u"app"), text), 0u);
        EXPECT_EQ(text, kViewers);
        // Releasing during the second sleep lets the next try succeed, so exactly two sleeps
        // occur.
        if (sleeps.size() == 2) {
            EXPECT_EQ(registry.release("app", held), 0u);
        }
    };
    EXPECT_EQ(facade.detachHiveWithRetry("app"), 0u);
    EXPECT_EQ(sleeps.size(), 2u);
    // The detach closed the database under the reader's old hive object.
    EXPECT_EQ(held->Database()->Handle(), nullptr);

    // Attached again, the hive is lent to readers as before.
    ASSERT_EQ(registry.attach("app", Path("app.db")), 0u);
    std::string viewers;
    EXPECT_EQ(facade.GetViewers(ViewersRequest(u"app"), viewers), 0u);
    EXPECT_EQ(viewers, kViewers);
}

// Readers on several threads that hand the hive on without a gap (each takes it again before it
// lets go): the detach waits only for those already in, and succeeds within its tries. Each wait
// of the detach lasts until every reader has made two more rounds.
TEST_F(HiveRegistryTest, AFloodOfReadersWithoutAGapDoesNotKeepTheHiveFromDetaching) {
    Make("app.db", StandardVault());
    CVessoryFacad facade = Facade();
    ASSERT_EQ(facade.Initialize(), 0u);
    constexpr int kReaders = 6;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<long> rounds(kReaders, 0);
    int ready = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        // Each reader takes the hive once, then on every round acquires the next lease before
        // releasing the one it holds. Its own hand-over therefore never lets the use count drop to
        // zero.
        readers.emplace_back([&, i] {
            auto held = registry.acquire("app");
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++ready;
            }
            changed.notify_all();
            while (!stop) {
                auto next = registry.acquire("app");
                if (held) {
                    std::string viewers;
                    if (held->GetViewers(facilitator, ViewersRequest(u"app"), viewers) == 0 &&
                        viewers == kViewers) {
                        ++answers;
                    }
                    registry.release("app", held);
                }
                // A null next means the registry refused a new reader; the thread keeps looping
                // and tries again.
                if (!next) {
                    ++refused;
                }
                held = std::move(next);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++rounds[i];
                }
                changed.notify_all();
                std::this_thread::yield();
            }
            if (held) {
                registry.release("app", held);
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The detach starts only once every reader holds a lease.
        changed.wait(lock, [&] { return ready == kReaders; });
    }
    // Each sleep waits until every reader finishes two more rounds. At least one of those rounds
    // begins after the detach started, its acquire is refused, and the reader then holds nothing.
    onSleep = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        const std::vector<long> before = rounds;
        // Bounded only so that a fault fails the test instead of hanging it.
        changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (int i = 0; i < kReaders; ++i) {
                if (rounds[i] < before[i] + 2) {
                    return false;
                }
            }
            return true;
        });
    };
    EXPECT_EQ(facade.detachHiveWithRetry("app"), 0u);
    // Fewer than 20 sleeps shows the readers' hand-overs did not keep the hive busy.
    EXPECT_LT(sleeps.size(), 20u);
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_GT(answers.load(), 0);
    // Refused acquires show that new readers were turned away during the wait.
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(registry.acquire("app"), nullptr);
}

TEST_F(HiveRegistryTest, AfterDetachAllNothingIsAnswered) {
    Make("app.db", StandardVault());
    CVessoryFacad facade = Facade();
    ASSERT_EQ(facade.Initialize(), 0u);
    registry.detachAll();
    std::string text = "stale";
    // After detachAll every request answers 4312, and the integrity check answers 0 with no keys.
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
    // A category with nothing stored answers 0 and leaves disabled false.
    QueryCacheRequest other = ViewersRequest(u"app");
    other.category = u"offers";
    EXPECT_EQ(facade.GetViewers(other, text, &disabled), 0u);
    EXPECT_FALSE(disabled);
    // Disabling the category on the facilitator is what sets disabled, still with result 0.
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
    // The changer detaches and re-attaches other three times, while the readers ask only for app.
    std::thread changer([&] {
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(facade.detachHiveWithRetry("other"), 0u);
            EXPECT_EQ(registry.attach("other", Path("other.db")), 0u);
        }
    });
    changer.join();
    // detachAll runs under the readers, then app is attached again before they stop.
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

// Vaults and content servers that try to make an update cost without bound: a vault that carries
// SQL of its own or checks that never end, bodies without end or far larger unpacked than
// packed, a server that trickles its body. Each is refused (or ended) as a failed update, the
// installed vault stays as it was, and the next digest installs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <zlib.h>

#include "PipelineFixture.h"
#include "VaultSchemas.h"
#include "foundation/HelperFunctions.h"
#include "foundation/time/testing/FakeClock.h"
#include "support/vaultpages/VaultPages.h"

namespace {

using Messaging::ZelCacheManager;
using updatetest::FaultRow;
using updatetest::FileAnswer;
using updatetest::PipelineTest;
using Clock = std::chrono::steady_clock;

// A large vault of a vault's schema: its checks go over 200,000 rows, a few steps each.
constexpr char kManyRows[] =
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000) "
    "INSERT INTO Content (Key, Value) SELECT 'row ' || i, 'v' FROM c;";

class HostileInputTest : public PipelineTest {
protected:
    // The good vault of version v2 installs, as the next digest after a refused one.
    void ExpectTheNextDigestInstalls() {
        const std::string good = Publish("good.db.gz", vaulttest::StandardVault("v2"));
        Serve(R"("app1.gz": [ { "file": ")" + good + R"(" } ])");
        EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), 0u);
        EXPECT_EQ(LastSync(u"App1"), u"v2");
        EXPECT_EQ(ServedVersion(registry_, "app1"), "v2");
    }

    // The update of a digest announcing v2, run on this thread with the given parts; its result
    // and how long UpgradeVault took.
    DWORD UpgradeWith(Messaging::ZelCacheManagerParts parts,
                      const std::function<void(ZelCacheManager&)>& meanwhile = {}) {
        const std::string digest =
            vaultfile::MakeDigest("App1", "https://vault.quillon/vaults/app1.gz", "v2", "client-1");
        auto manager = ZelCacheManager::getZelCacheManager(helper::ToWString(digest), parts);
        EXPECT_NE(manager, nullptr);
        if (!manager) {
            return 0xFFFFFFFF;
        }
        std::thread other;
        if (meanwhile) {
            other = std::thread([&] { meanwhile(*manager); });
        }
        const DWORD result = manager->UpgradeVault();
        returned_ = Clock::now();
        if (other.joinable()) {
            other.join();
        }
        manager->DeleteTempFiles();
        return result;
    }

    // Each schema's file, published and announced in turn, is refused with its cause reported
    // once; the installed vault stays; the next digest installs.
    void ExpectEachSchemaRefused(const std::vector<vaulttest::SchemaCase>& schemas) {
        std::vector<FaultRow> rows;
        for (const auto& schema : schemas) {
            vaultfile::Options options = schema.options;
            options.gzip = true;
            const std::string file = Publish("schema" + std::to_string(rows.size()) + ".db.gz",
                                             vaulttest::StandardVault("v2"), options);
            rows.push_back({schema.name, FileAnswer(file), Messaging::kErrorVaultHoldsCode});
        }
        const size_t reportsBefore = RefusalReports();
        ExpectEachFaultChangesNothing(rows);
        EXPECT_EQ(RefusalReports() - reportsBefore, schemas.size());
        ExpectTheNextDigestInstalls();
    }

    // The reports of refused files so far: each names the vault by its URL and version (the
    // temporary file it was unpacked to is gone by then).
    size_t RefusalReports() const {
        size_t count = 0;
        for (const auto& event : reports_.client->events) {
            if (event.find(u"Refused the cache content file") != std::u16string::npos) {
                ++count;
                EXPECT_NE(event.find(u"Refused the cache content file "
                                     u"https://vault.quillon/vaults/app1.gz (version v2): "),
                          std::u16string::npos)
                    << helper::ToUTF8(event);
            }
        }
        return count;
    }

    Clock::time_point returned_;
};

// Every vault whose schema is not a vault's is refused (13) before its rows are read, the cause
// reported once, and the next digest installs. Were one let through, its stored expressions
// would show: they fail on the rows the file holds, or build a text past the length limit.
TEST_F(HostileInputTest, AVaultWithStoredExpressionsIsRefusedAndTheNextDigestInstalls) {
    ExpectEachSchemaRefused(vaulttest::SchemasWithExpressions());
}

TEST_F(HostileInputTest, AVaultWithOtherObjectsIsRefusedAndTheNextDigestInstalls) {
    ExpectEachSchemaRefused(vaulttest::SchemasWithOtherObjects());
}

// A vault holding a value longer than a reader takes (no reader could ever get it, and a lookup
// that meets it fails) is refused before it is installed; one at the limit installs.
TEST_F(HostileInputTest, AVaultWithAValueNoReaderTakesIsRefusedAndTheNextDigestInstalls) {
    ExpectEachSchemaRefused(
        {{"a Content value of 4 MiB + 1 byte",
          {.extraSql = "INSERT INTO Content (Key, Value) VALUES "
                       "('big', replace(hex(zeroblob(2097152)), '00', 'ab') || 'x');"}}});
    const std::string atLimit =
        Publish("limit.db.gz", vaulttest::StandardVault("v3"),
                {.gzip = true,
                 .extraSql = "INSERT INTO Content (Key, Value) VALUES "
                             "('big', replace(hex(zeroblob(2097152)), '00', 'ab'));"});
    Serve(R"("app1.gz": [ { "file": ")" + atLimit + R"(" } ])");
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz", "v3"), 0u);
    EXPECT_EQ(LastSync(u"App1"), u"v3");
}

// A vault whose own ContentRules table passes the bound of a policy's keys, or holds rows that
// are not text, is refused before the rules are added (a request would read it whole); one
// within the bound installs with its table kept.
TEST_F(HostileInputTest, AVaultWithContentRulesPastTheBoundIsRefusedAndTheNextDigestInstalls) {
    const auto rules = [](int count, const std::string& key, const std::string& value) {
        return "CREATE TABLE ContentRules (Key TEXT, Value TEXT); WITH RECURSIVE c(i) AS "
               "(SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
               std::to_string(count) + ") INSERT INTO ContentRules (Key, Value) SELECT " + key +
               ", " + value + " FROM c;";
    };
    ExpectEachSchemaRefused({
        {"100,000 rows that are not UTF-8", {.extraSql = rules(100000, "x'ff' || i", "'v'")}},
        {"100,000 rows", {.extraSql = rules(100000, "'k' || i", "'v'")}},
        {"a value of 4 MiB",
         {.extraSql = rules(1, "'k'", "replace(hex(zeroblob(2097152)), '00', 'ab')")}},
    });
    const std::string within = Publish("within.db.gz", vaulttest::StandardVault("v3"),
                                       {.gzip = true, .extraSql = rules(60, "'k' || i", "'v'")});
    Serve(R"("app1.gz": [ { "file": ")" + within + R"(" } ])");
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz", "v3"), 0u);
    EXPECT_EQ(LastSync(u"App1"), u"v3");
}

// The checks of a large vault end at the module's stop, at once, and at the time bound.
TEST_F(HostileInputTest, TheChecksEndAtAStopOrAtTheTimeBound) {
    const std::string slow = Publish("slow.db.gz", vaulttest::StandardVault("v2"),
                                     {.gzip = true, .extraSql = kManyRows});
    Serve(R"("app1.gz": [ { "file": ")" + slow + R"(" } ])");
    const std::string installedBytes = installedBytes_;

    // A stop once the checks are under way (the clock has been read six times: the update's
    // start, the checks' bound, then four times from inside the statements). The checks wait
    // there until the stop is made, so they are still under way when it comes.
    std::atomic<int> questions{0};
    std::promise<void> checking;
    std::promise<void> stopMade;
    std::shared_future<void> stopDone = stopMade.get_future().share();
    auto checkClock = std::make_shared<Ambertide::testing::FakeClock>();
    checkClock->onRead = [&] {
        if (++questions == 6) {
            checking.set_value();
            stopDone.wait_for(std::chrono::minutes(2));
        }
    };
    auto parts = Parts();
    parts.clock = checkClock;
    Clock::time_point stopped;
    const DWORD result = UpgradeWith(parts, [&](ZelCacheManager& manager) {
        checking.get_future().wait_for(std::chrono::minutes(2));
        stopped = Clock::now();
        manager.AbortDownload();
        stopMade.set_value();
    });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_GE(questions.load(), 5);
    EXPECT_LT(returned_ - stopped, std::chrono::seconds(10));

    // The bound: the clock passes it five reads after the bound's.
    questions = 0;
    const Clock::time_point start = Clock::now();
    checkClock->onRead = [&] {
        if (++questions == 7) {
            checkClock->Advance(std::chrono::milliseconds(std::chrono::minutes(11)).count());
        }
    };
    EXPECT_EQ(UpgradeWith(parts), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_LT(returned_ - start, std::chrono::seconds(30));

    EXPECT_EQ(updatetest::ReadBytes(installed_), installedBytes);
    EXPECT_EQ(LastSync(u"App1"), u"v1");
    EXPECT_TRUE(TempIsEmpty());
    EXPECT_EQ(ServedVersion(registry_, "app1"), "v1");
    ExpectTheNextDigestInstalls();
}

// Files whose pages lie, published as a hostile server would: a statistics table of 24 samples
// under six levels of interior pages each pointing every child at the next page, and a file of
// the older format whose Content pages form such a chain three levels deep. Each is refused for
// its pages within a second of the update's processor time (the optimised build; a liveness
// bound under the sanitizers), before a row of it is read or the older file is migrated, leaving
// nothing in the Temp folder and no descriptor on a deleted file; the next digest installs.
TEST_F(HostileInputTest, FilesWhosePagesLieAreRefusedWithinASecondAndTheNextDigestInstalls) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kMaxCpuMicroseconds = 20'000'000;
#else
    constexpr long kMaxCpuMicroseconds = 1'000'000;
#endif
    struct Lie {
        const char* name;
        int format;
        std::string sql;
        const char* table;
        int levels;
    };
    const Lie lies[] = {
        {"sqlite_stat4 under six levels", 4, vaulttest::SamplesOfAnIndex(), "sqlite_stat4", 6},
        {"sqlite_stat1 under six levels", 4, vaulttest::StatisticsRows(14), "sqlite_stat1", 6},
        {"older format, Content under three levels", 3, "", "Content", 3},
    };
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.name);
        const std::string plain = (files_ / "lie.db").string();
        std::filesystem::remove(plain);
        std::string error;
        ASSERT_TRUE(vaultfile::MakeVault(vaulttest::StandardVault("v2"),
                                         {.format = lie.format, .extraSql = lie.sql}, plain, error))
            << error;
        auto pages = vaultpages::VaultPages::Read(plain, lie.format, error);
        ASSERT_TRUE(pages.has_value()) << error;
        pages->ChainLevels(lie.table, lie.levels);
        ASSERT_TRUE(pages->Write(plain, error)) << error;
        const std::string published = (files_ / "lie.db.gz").string();
        updatetest::Gzip(vaulttest::ReadBytes(plain), published);
        Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");

        const long start = vaulttest::ThreadCpuMicroseconds();
        const DWORD result = Upgrade("https://vault.quillon/vaults/app1.gz");
        EXPECT_LT(vaulttest::ThreadCpuMicroseconds() - start, kMaxCpuMicroseconds);
        EXPECT_TRUE(result == Messaging::kErrorVaultCorrupt ||
                    result == Messaging::kErrorVaultHoldsCode)
            << result;
        EXPECT_EQ(vaulttest::DeletedFilesOpen(), "");
        ExpectFailedUpdateChangedNothing(installed_, installedBytes_, registry_);
    }
    ExpectTheNextDigestInstalls();
}

// Each download the machine's limits refuse fails as any failed download does. The limits are
// small here: a size of 1 MiB and a time of 1.5 s.
TEST_F(HostileInputTest, DownloadsPastTheMachinesLimitsFailAndTheNextDigestInstalls) {
    // The size limits are met well within the time limit, however slow the machine; the trickle
    // below runs against a short one.
    WriteHttpSettings("download-size-limit = 1048576\ndownload-time-limit = 120000\n");
    // 64 MiB of zeros packs into about 64 KB.
    const auto bomb = std::filesystem::path(root()) / "bomb.gz";
    {
        gzFile out = gzopen(bomb.c_str(), "wb9");
        ASSERT_NE(out, nullptr);
        const std::string zeros(1024 * 1024, '\0');
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(gzwrite(out, zeros.data(), static_cast<unsigned>(zeros.size())),
                      static_cast<int>(zeros.size()));
        }
        ASSERT_EQ(gzclose(out), Z_OK);
    }
    ASSERT_LT(std::filesystem::file_size(bomb), 1024u * 1024);
    ExpectEachFaultChangesNothing({
        {"declares more than the limit", R"("bodySize": 2000000)",
         ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW},
        {"no end declared, and none comes", R"("bodySize": 16000000, "chunked": true)",
         ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW},
        {"unpacks past the limit", FileAnswer(bomb.string()), ERROR_FILE_TOO_LARGE},
    });
    WriteHttpSettings("download-size-limit = 1048576\ndownload-time-limit = 1500\n");
    ExpectEachFaultChangesNothing({
        // Never idle for long, never done: ten bytes a second.
        {"trickles past the time limit", R"("bodySize": 100000, "rateBytesPerSec": 10)",
         ERROR_WINHTTP_TIMEOUT},
    });
    ExpectTheNextDigestInstalls();
}

}  // namespace

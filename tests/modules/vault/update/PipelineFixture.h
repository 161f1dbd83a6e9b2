// The update pipeline's fixture: an installed vault "App1.db" of version v1, attached, with the
// content server, stand-ins for the service platform and the policy, and the analytics and
// exception reports recorded.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "UpdateFixture.h"
#include "diagnostics/analytics/testing/RecordingAnalytics.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "foundation/time/testing/FakeClock.h"
#include "modules/vault/store/MessageHiveRegistry.h"
#include "modules/vault/store/VessoryFacad.h"
#include "modules/vault/update/ZelCacheManager.h"

namespace updatetest {

using Messaging::ZelCacheManager;

using analyticstest::RecordingAnalytics;

// One faulty answer per row; each leaves the installed file, its version, its attachment and an
// empty Temp folder.
struct FaultRow {
    const char* name;
    std::string answer;  // the scripted answer's members
    DWORD result;        // 0: any failure
};

class PipelineTest : public updatetest::UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        marl_->context = uR"({"account":{"id":"A-17","tier":"gold"},"product":{"key":"P-9"}})";
        policy_->keys = {{u"account.id", true}, {u"product.key", false}, {u"absent.key", true}};
        // The installed vault, attached as the module's start attaches it.
        installed_ = MakeInstalled();
        ASSERT_EQ(Messaging::Utilities::ZelRegistry().UpdateLastSync(u"App1", u"v1"), 0u);
        ASSERT_EQ(registry_.attach("app1", helper::ToWString(installed_)), 0u);
        installedBytes_ = ReadBytes(installed_);
    }

    // Removes the application's recorded vault version, as a machine that never recorded one.
    void ForgetRecordedVersion() {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Cache\\App1", 0,
                                KEY_SET_VALUE, &key),
                  0);
        ASSERT_EQ(RegDeleteValueW(key, u"lastsync"), 0);
        RegCloseKey(key);
    }

    std::string MakeInstalled() {
        std::filesystem::create_directories(CacheFolder());
        const std::string path = VaultPath("App1").string();
        std::string error;
        EXPECT_TRUE(vaultfile::MakeVault(vaulttest::StandardVault("v1"), {}, path, error)) << error;
        return path;
    }

    Messaging::ZelCacheManagerParts Parts() {
        Messaging::ZelCacheManagerParts parts;
        parts.makeMarlClient = [this] { return marl_; };
        parts.makePolicyManager = [this](std::shared_ptr<Ostrand::QnRegAPI>) { return policy_; };
        parts.analytics = analytics_;
        parts.facade = facade_;
        // 3.4 s from start to report: the clock moves on once, after the update's start is read
        // (the file's checks read it too, far from their bound).
        auto clock = std::make_shared<Ambertide::testing::FakeClock>();
        clock->onRead = [clock = clock.get(), reads = std::make_shared<std::atomic<int>>(0)] {
            if (++*reads == 2) {
                clock->Advance(3400);
            }
        };
        parts.clock = clock;
        return parts;
    }

    // The update's answer; what it came to is left in outcome_.
    DWORD Upgrade(const std::string& url, const std::string& lastsync = "v2",
                  const std::string& appId = "App1",
                  std::optional<Messaging::ZelCacheManagerParts> parts = std::nullopt) {
        outcome_ = Messaging::UpgradeOutcome::NotRun;
        const std::string digest = vaultfile::MakeDigest(appId, url, lastsync, "client-1");
        auto manager = ZelCacheManager::getZelCacheManager(helper::ToWString(digest),
                                                           parts ? std::move(*parts) : Parts());
        EXPECT_NE(manager, nullptr);
        if (!manager) {
            return 0xFFFFFFFF;
        }
        const DWORD result = manager->UpgradeVault();
        outcome_ = manager->Outcome();
        manager->DeleteTempFiles();
        return result;
    }

    void ExpectEachFaultChangesNothing(const std::vector<FaultRow>& rows);

    std::string Dump(const std::string& path) {
        std::ostringstream out;
        std::string error;
        EXPECT_TRUE(vaultfile::DumpVault(path, std::nullopt, false, out, error)) << error;
        return out.str();
    }

    // The version the hive attached under the name serves, read through its own connection.
    static std::string ServedVersion(messageHiveRegistry& registry, const std::string& hive) {
        auto attached = registry.acquire(hive);
        if (!attached) {
            return "<not attached>";
        }
        std::string version;
        EXPECT_EQ(GetValueByKey(*attached->Database(), "Resources", "Key", "Value",
                                vaultfile::kVersionKey, version),
                  0u);
        registry.release(hive, attached);
        return version;
    }

    // The names of the Cache folder's files.
    std::vector<std::string> CacheFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(CacheFolder())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    ExceptionReporting::testing::ExceptionCapture reports_;
    std::shared_ptr<vaulttest::FakeMarl> marl_ = std::make_shared<vaulttest::FakeMarl>();
    std::shared_ptr<vaulttest::FakePolicy> policy_ = std::make_shared<vaulttest::FakePolicy>();
    std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
    messageHiveRegistry registry_{vaulttest::PartsFor(marl_, policy_)};
    // The detach's waits pass at once; onWait sees them.
    std::shared_ptr<Ambertide::testing::FakeClock> detachClock_ =
        Ambertide::testing::FakeClock::AdvancingOnWait();
    std::shared_ptr<CVessoryFacad> facade_ = std::make_shared<CVessoryFacad>(
        VessoryFacadParts{.registry = &registry_, .makeFacilitator = {}, .clock = detachClock_});
    std::string installed_;
    std::string installedBytes_;
    Messaging::UpgradeOutcome outcome_ = Messaging::UpgradeOutcome::NotRun;
};

inline void PipelineTest::ExpectEachFaultChangesNothing(const std::vector<FaultRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Serve(R"("app1.gz": [ {)" + row.answer + "} ]");
        const DWORD result = Upgrade("https://vault.quillon/vaults/app1.gz");
        if (row.result != 0) {
            EXPECT_EQ(result, row.result);
        } else {
            EXPECT_NE(result, 0u);
        }
        ExpectFailedUpdateChangedNothing(installed_, installedBytes_, registry_);
    }
    EXPECT_TRUE(analytics_->ValuesOf("VessoryUpdated").empty());
}

inline std::string FileAnswer(const std::string& path) {
    return R"("file": ")" + path + R"(")";
}

}  // namespace updatetest

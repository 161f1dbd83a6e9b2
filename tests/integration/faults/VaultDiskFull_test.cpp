// A vault update whose temporary file cannot grow: the update runs in a child process whose
// file size limit stops the download part way, as a full disk would. The update fails, the
// installed vault, its recorded version and its attachment stay as they were, nothing is left in
// the temporary folder, and the next digest installs the new vault.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "UpdateFixture.h"
#include "foundation/time/testing/FakeClock.h"
#include "modules/vault/store/MessageHiveRegistry.h"
#include "modules/vault/store/VessoryFacad.h"
#include "modules/vault/update/ZelCacheManager.h"
#include "support/ForkedProcess.h"

namespace {

using updatetest::ReadBytes;

class VaultDiskFullTest : public updatetest::UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        std::filesystem::create_directories(CacheFolder());
        installed_ = VaultPath("App1").string();
        std::string error;
        ASSERT_TRUE(vaultfile::MakeVault(vaulttest::StandardVault("v1"), {}, installed_, error))
            << error;
        ASSERT_EQ(Messaging::Utilities::ZelRegistry().UpdateLastSync(u"App1", u"v1"), 0u);
        ASSERT_EQ(registry_.attach("app1", helper::ToWString(installed_)), 0u);
        installedBytes_ = ReadBytes(installed_);
    }

    // The update of one digest announcing v2; its result.
    DWORD Upgrade() {
        Messaging::ZelCacheManagerParts parts;
        parts.makeMarlClient = [this] { return marl_; };
        parts.makePolicyManager = [this](std::shared_ptr<Ostrand::QnRegAPI>) { return policy_; };
        parts.facade = facade_;
        const std::string digest =
            vaultfile::MakeDigest("App1", "https://vault.quillon/vaults/app1.gz", "v2", "client-1");
        auto manager =
            Messaging::ZelCacheManager::getZelCacheManager(helper::ToWString(digest), parts);
        if (!manager) {
            return 0xFFFFFFFF;
        }
        const DWORD result = manager->UpgradeVault();
        manager->DeleteTempFiles();
        return result;
    }

    // The largest file of the machine so far: the limit must let the machine's own stores
    // (registry, settings) be written as usual.
    uintmax_t LargestMachineFile() const {
        uintmax_t largest = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
            if (entry.is_regular_file()) {
                largest = std::max<uintmax_t>(largest, entry.file_size());
            }
        }
        return largest;
    }

    std::shared_ptr<vaulttest::FakeMarl> marl_ = std::make_shared<vaulttest::FakeMarl>();
    std::shared_ptr<vaulttest::FakePolicy> policy_ = std::make_shared<vaulttest::FakePolicy>();
    messageHiveRegistry registry_{vaulttest::PartsFor(marl_, policy_)};
    std::shared_ptr<CVessoryFacad> facade_ = std::make_shared<CVessoryFacad>(
        VessoryFacadParts{.registry = &registry_,
                          .makeFacilitator = {},
                          .clock = Ambertide::testing::FakeClock::AdvancingOnWait()});
    std::string installed_;
    std::string installedBytes_;
};

TEST_F(VaultDiskFullTest, AFullDiskFailsTheUpdateCleanlyAndTheNextDigestInstalls) {
    const rlim_t limit = LargestMachineFile() + 256 * 1024;
    // Random padding: the published file is larger than the limit also when compressed.
    const std::string published = Publish("v2.db.gz", vaulttest::StandardVault("v2"),
                                          {.gzip = true, .padBytes = size_t(limit) * 2});
    ASSERT_GT(std::filesystem::file_size(published), limit);

    StopServer();  // the child is forked without the server's threads
    zeltest::ForkedProcess child([&](zeltest::ForkedProcess& self) {
        self.WaitForGo();
        const rlimit fileSize{limit, limit};
        // A write past the limit then fails with EFBIG instead of ending the process.
        if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
            return 3;
        }
        return Upgrade() == 0 ? 0 : 1;
    });
    StartServer();
    Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");
    child.Go();
    EXPECT_EQ(child.Join(), 1) << "the update did not fail";
    EXPECT_FALSE(server().Requests().empty());

    ExpectFailedUpdateChangedNothing(installed_, installedBytes_, registry_);

    // With room again, the same digest installs.
    EXPECT_EQ(Upgrade(), 0u);
    EXPECT_EQ(LastSync(u"App1"), u"v2");
    EXPECT_NE(ReadBytes(installed_), installedBytes_);
    EXPECT_TRUE(TempIsEmpty());
}

}  // namespace

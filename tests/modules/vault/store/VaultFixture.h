// Shared pieces of the vault store tests: a fresh machine with an install folder and the
// machine's settings, vault files written by the publishing tool into its Cache folder, and
// stand-ins for the facilitator, the service platform client and the policy.
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>
#include <zelmachine.h>

#include "VaultFile.h"
#include "foundation/HelperFunctions.h"
#include "foundation/registry/QnRegAPI.h"
#include "messaging/facilitator/Facilitator.h"
#include "platformclient/MarlClientAPI.h"
#include "platformclient/testing/ContextMarlClient.h"
#include "messaging/policy/PolicyManager.h"
#include "modules/vault/store/SqLiteDatabase.h"
#include "modules/vault/store/VessoryImpl.h"
#include "support/MachineRootFixture.h"

namespace vaulttest {

// The vault most tests read: a viewer list and a content template for en-us/cadence/tips.
inline vaultfile::Description StandardVault(const std::string& version = "v1") {
    vaultfile::Description d;
    d.version = version;
    d.content = {{"en-us_cadence_tips", R"({"viewers":["Toast","Banner"]})"},
                 {"en-us_cadence_tips_toast_on_ok", "Hello {brand} #alert_id#"},
                 {"en-us_cadence_tips_toast_on_empty", ""},
                 {"nullvalue", std::nullopt}};
    d.resources = {{"{brand}", "X #session_id#"}};
    return d;
}

// The whole file's bytes (empty when it cannot be read).
inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Under the sanitizers the library's callers run many times slower (a key derivation takes
// seconds): processor-time bounds are held in the optimised build only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The version the vault file serves when opened as a reader opens it; "<open error N>" when it
// does not open.
inline std::string ServedVersionOf(const std::string& path) {
    VessoryDatabase db;
    if (const DWORD error = db.OpenReadOnly(path.c_str()); error != 0) {
        return "<open error " + std::to_string(error) + ">";
    }
    std::string version;
    EXPECT_EQ(GetValueByKey(db, "Resources", "Key", "Value", vaultfile::kVersionKey, version), 0u);
    return version;
}

// The descriptors of this process open on files that were deleted: "<fd> -> <target>" each,
// one a line (empty when none), so a failure names what was left open.
inline std::string DeletedFilesOpen() {
    std::string open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().find(" (deleted)") != std::string::npos) {
            open += entry.path().filename().string() + " -> " + target.string() + "\n";
        }
    }
    return open;
}

// The processor time the calling thread has taken so far.
inline long ThreadCpuMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

// Sets up the machine's settings and an install folder "<root>/zel" named in the registry; its
// path.
inline std::filesystem::path SetUpInstallFolder(const std::string& root) {
    EXPECT_EQ(ZelSetUpMachine(), 0u);
    const auto install = std::filesystem::path(root) / "zel";
    std::filesystem::create_directories(install);
    const std::u16string dir = helper::ToWString(install.string());
    Ostrand::QnRegAPI registry;
    EXPECT_EQ(ERROR_SUCCESS,
              registry.RegWriteValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\",
                                     u"Install Dir", REG_SZ, dir.c_str(),
                                     static_cast<ULONG>((dir.size() + 1) * sizeof(char16_t)), 0));
    return install;
}

class VaultTest : public zeltest::MachineTest {
protected:
    void SetUp() override { install_ = SetUpInstallFolder(root()); }

    std::filesystem::path CacheFolder() const { return install_ / "Cache"; }

    // Writes a vault file into the Cache folder (created when missing); its full path.
    std::string Make(const std::string& fileName, const vaultfile::Description& description,
                     const vaultfile::Options& options = {}) {
        std::filesystem::create_directories(CacheFolder());
        const std::string path = (CacheFolder() / fileName).string();
        std::string error;
        EXPECT_TRUE(vaultfile::MakeVault(description, options, path, error)) << error;
        return path;
    }

    std::filesystem::path install_;
};

// A facilitator whose policy answers are set by the test; it counts the questions.
class FakeFacilitator : public Messaging::Facilitator {
public:
    FakeFacilitator() : Facilitator(u"app") {}
    bool zelEnabled = true;
    bool categoryEnabled = true;
    std::atomic<int> questions{0};

    bool IsZELEnabled() override {
        ++questions;
        return zelEnabled;
    }
    bool IsCategoryEnabled(const std::u16string&) override {
        ++questions;
        return categoryEnabled;
    }
    bool IsServerFallbackEnabled(const std::u16string&) override { return false; }
    bool IsControlledByZel(const std::u16string&) override { return false; }
    uint32_t GetLiveMessage(const std::u16string&, const std::u16string&, Messaging::Context,
                            std::u16string&) override {
        return 0;
    }
    uint32_t GetLiveMessage(const std::u16string&, const std::u16string&,
                            std::u16string&) override {
        return 0;
    }
    bool RetrieveMessage(const std::u16string&, Messaging::Context, std::u16string&,
                         Messaging::ErrorInfo&) override {
        return false;
    }
    bool RetrieveMessage(const std::u16string&, std::u16string&, Messaging::ErrorInfo&) override {
        return false;
    }
    bool RetrieveMessage(const Messaging::EventCodes&, Messaging::Context, std::u16string&,
                         Messaging::ErrorInfo&) override {
        return false;
    }
    bool RetrieveMessage(const Messaging::EventCodes&, std::u16string&,
                         Messaging::ErrorInfo&) override {
        return false;
    }
    bool RetrieveMessage(const Messaging::Context&, std::u16string&,
                         Messaging::ErrorInfo&) override {
        return false;
    }
    bool GetInstallDir(std::u16string&) override { return false; }
    bool GetHobrinPath(std::u16string&) override { return false; }
    int32_t GetCohortId(int32_t&) override { return 0; }
    int32_t GetTimeoutThreshold(std::u16string) override { return 0; }
    uint32_t GetLastCadenceCallStatus(std::u16string, bool&) override { return 0; }
};

using FakeMarl = Ostrand::testing::ContextMarlClient;

// A policy whose cache-integrity keys are the test's.
class FakePolicy : public Messaging::PolicyManager {
public:
    Messaging::CacheIntegrityKeyMap keys;
    DWORD result = 0;
    DWORD GetCacheIntegrityParamKeys(const std::u16string&, MarlClient,
                                     Messaging::CacheIntegrityKeyMap& out) override {
        out = keys;
        return result;
    }
};

// Audit parts that hand out the given stand-ins.
inline VaultAuditParts PartsFor(std::shared_ptr<FakeMarl> marl,
                                std::shared_ptr<FakePolicy> policy) {
    return {.createMarlClient = [marl] { return marl; },
            .createPolicyManager = [policy] { return policy; }};
}

}  // namespace vaulttest

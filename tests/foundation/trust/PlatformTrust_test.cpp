// The platform trust service: its version, its library from the install folder and its verdict.
#include <gtest/gtest.h>

#include <windows.h>
#include <debugapi.h>
#include <winreg.h>

#include <string>

#include "TrustTestSupport.h"
#include "foundation/trust/PlatformTrust.h"
#include "foundation/trust/TrustValidator.h"
#include "foundation/trust/TrustedListStore.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace trusttest;
using Ambertide::trust::CreateTrustValidator;
using Ambertide::trust::PlatformVersionFromText;

// Each case pairs version text with the number PlatformVersionFromText must give, major times 100
// plus minor: 15.10 gives 1510, above 15.4 (1504). Anything below 1504 comes out as 1504,
// including 14.9, 15.3, a bare major, empty text and non-digits. A third part, such as the .2 in
// 15.5.2, is dropped.
TEST(PlatformVersionTest, ComparesMajorAndMinorTogether) {
    const struct {
        const char16_t* text;
        DWORD version;
    } cases[] = {
        {u"15.10", 1510}, {u"15.4", 1504}, {u"15.3", 1504}, {u"15", 1504},  {u"16.0", 1600},
        {u"16.3", 1603},  {u"14.9", 1504}, {u"", 1504},     {u"abc", 1504}, {u"15.5.2", 1505},
    };
    for (const auto& c : cases) {
        // The message copies the char16_t text unit by unit into a narrow string, enough for these
        // ASCII cases, so a failure names its input.
        EXPECT_EQ(PlatformVersionFromText(c.text), c.version)
            << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    }
}

class PlatformTrustTest : public zeltest::MachineTest {
protected:
    // Reloads the process-wide store before each test so that a list loaded earlier in this
    // process does not decide this test.
    void SetUp() override { Ambertide::trust::TrustedListStore::processStore().reload(); }

    std::string Path(const std::string& name) const { return root() + "/" + name; }

    // The platform's key with the install folder of the trust library and a version text.
    void InstallPlatform(const std::string& folder, const char16_t* version) {
        // Writes in the 32-bit registry view; a failed ASSERT_EQ only returns from this helper,
        // and the test then goes on without the key.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell", 0, nullptr,
                                  0, KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string wideFolder = Wide(folder);
        // Sizes are in bytes and count the terminating null: a 10-character folder is written as
        // (10 + 1) * 2 = 22 bytes.
        RegSetValueExW(key, u"szInstallDir64", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(wideFolder.c_str()),
                       static_cast<DWORD>((wideFolder.size() + 1) * sizeof(WCHAR)));
        // A null version writes no version value; the tests below expect that case to read back as
        // 1504.
        if (version != nullptr) {
            RegSetValueExW(key, u"slatewell_version", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(version),
                           static_cast<DWORD>((std::char_traits<char16_t>::length(version) + 1) *
                                              sizeof(WCHAR)));
        }
        RegCloseKey(key);
    }

    // The context must point at a std::u16string, and each text is appended to it.
    static void CollectDebugOutput(LPCWSTR text, void* context) {
        *static_cast<std::u16string*>(context) += text;
    }
};

TEST_F(PlatformTrustTest, WithoutThePlatformKeyOnlyTheLocalCheckDecides) {
    const auto validator = CreateTrustValidator();
    EXPECT_EQ(validator.platformVersion(), 0u);
    EXPECT_EQ(validator.checkWithPlatform(Wide(ZEL_PATH_zel_trust_test_library).c_str()),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(validator.checkFile(Wide(ZEL_PATH_zel_trust_test_library).c_str()), 0u);
}

TEST_F(PlatformTrustTest, SignedTrustLibraryGivesTheVerdictAndCanOnlyAddTrust) {
    const std::string folder = Path("Slatewell");
    std::filesystem::create_directories(folder);
    Copy(ZEL_PATH_qntrust, folder + "/qntrust.so", true);
    InstallPlatform(folder, u"15.10");
    const auto validator = CreateTrustValidator();
    EXPECT_EQ(validator.platformVersion(), 1510u);

    // A root the machine trusts but the signer lists do not list: the platform confirms it.
    const auto otherRoot = pki::MakeRoot("Elsewhere Ltd");
    pki::TrustRoot(root(), "elsewhere", otherRoot);
    const std::u16string elsewhere = Wide(SignedCopy(
        ZEL_PATH_zel_trust_test_library, Path("elsewhere.so"), pki::Issue(otherRoot, {})));
    // The platform accepts this copy and checkFile agrees. A validator built with version 0 and no
    // platform interface refuses the same file, so the acceptance comes from the platform.
    EXPECT_EQ(validator.checkWithPlatform(elsewhere.c_str()), 0u);
    EXPECT_EQ(validator.checkFile(elsewhere.c_str()), 0u);
    EXPECT_EQ(Ambertide::trust::TrustValidator(0, nullptr).checkFile(elsewhere.c_str()),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Not confirmed by the platform: the local check still runs.
    const std::u16string unsignedCopy =
        Wide(Copy(ZEL_PATH_zel_trust_test_library, Path("u.so"), false));
    EXPECT_EQ(validator.checkWithPlatform(unsignedCopy.c_str()),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Both paths refuse an unsigned copy. The test library, which the local check accepts, is
    // still accepted with the platform present.
    EXPECT_EQ(validator.checkFile(unsignedCopy.c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(validator.checkFile(Wide(ZEL_PATH_zel_trust_test_library).c_str()), 0u);
}

TEST_F(PlatformTrustTest, UntrustedOrMissingTrustLibraryGivesNoInterface) {
    const struct {
        const char* what;
        bool copy;
        bool signature;
        const char16_t* message;
    } cases[] = {
        {"unsigned library", true, false, u"WinVerifyTrust failed with 800b0100"},
        {"no library", false, false, u"WinVerifyTrust failed with 0000007e"},
    };
    for (const auto& c : cases) {
        const std::string folder = Path(std::string("platform-") + (c.copy ? "copy" : "none"));
        std::filesystem::create_directories(folder);
        if (c.copy) {
            Copy(ZEL_PATH_qntrust, folder + "/qntrust.so", c.signature);
        }
        InstallPlatform(folder, nullptr);
        std::u16string output;
        void* oldContext = nullptr;
        // The hook covers only CreateTrustValidator, and the old hook and context are restored
        // right after. So only the messages written while the validator loads the trust library
        // are collected.
        auto old = ZelSetDebugOutputHook(CollectDebugOutput, &output, &oldContext);
        const auto validator = CreateTrustValidator();
        ZelSetDebugOutputHook(old, oldContext, nullptr);
        // The key is present but has no version value, so the version is 1504. No interface was
        // obtained, so the platform check refuses.
        EXPECT_EQ(validator.platformVersion(), 1504u) << c.what;
        EXPECT_EQ(validator.checkWithPlatform(Wide(ZEL_PATH_zel_trust_test_library).c_str()),
                  static_cast<DWORD>(ERROR_ACCESS_DENIED))
            << c.what;
        EXPECT_NE(output.find(u"NotComDllGetInterface: "), std::u16string::npos) << c.what;
        EXPECT_NE(output.find(c.message), std::u16string::npos) << c.what;
    }
}

}  // namespace

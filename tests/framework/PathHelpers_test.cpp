/*
 * Tests PathHelpers::replace, which swaps $(...) tokens for values from fake shell, OS information
 * and registry seams. The fixture gives the registry one install folder and the shell three
 * folders: one succeeds, one fails while still handing back a path, and one succeeds with no path.
 * Tokens match by exact case, unresolved tokens stay in the text, and inserted values are never
 * scanned again.
 */
#include "framework/PathHelpers.h"

#include <gtest/gtest.h>

#include <knownfolders.h>

#include "foundation/HelperFunctions.h"
#include "foundation/tokens/ModulePath.h"
#include "framework/testing/FakePathSeams.h"

namespace {

using namespace Ostrand;
using namespace Ostrand::testing;

constexpr char16_t kKeelbaseKey[] = u"SOFTWARE\\QUILLON\\KEELBASE";

// Full path of the running executable; the returned length excludes the terminating null.
std::u16string ImagePath() {
    WCHAR path[260] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, 260);
    return std::u16string(path, length);
}

class PathHelpersTest : public ::testing::Test {
protected:
    PathHelpersTest() {
        registry->set(kKeelbaseKey, u"Install Dir", u"/opt/keelbase/");
        shell->set(FOLDERID_ProgramData, S_OK, u"/machine/ProgramData");
        shell->set(FOLDERID_Profile, E_FAIL, u"/leaked/on/failure");
        shell->set(FOLDERID_Desktop, S_OK, nullptr);
    }
    // Takes the text by value, expects replace to report success and returns the changed copy.
    std::u16string replaced(std::u16string text) {
        EXPECT_TRUE(helpers.replace(text));
        return text;
    }

    std::shared_ptr<FakeRegistryAPI> registry = std::make_shared<FakeRegistryAPI>();
    std::shared_ptr<FakeShlObjAPI> shell = std::make_shared<FakeShlObjAPI>();
    PathHelpers helpers{shell, std::make_shared<FakeOSInfo>(Ambertide::internal::kPlatformX64),
                        registry};
};

TEST_F(PathHelpersTest, ReplacesKnownTokensAndKeepsTheRest) {
    const std::u16string image = ImagePath();
    Ambertide::internal::ModulePathParts parts;
    ASSERT_TRUE(Ambertide::internal::SplitModulePath(image, parts));
    ASSERT_FALSE(parts.folder.empty());
    // App.Path equals App.Folder plus App.Binary. In $($(App.Name)) only the inner token is
    // replaced, and the outer $( and ) stay as plain text.
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"no tokens at all", u"no tokens at all"},
        {u"$(OS.Platform)", u"x64"},
        {u"$(App.Folder)$(App.Binary)", image},
        {u"$(App.Path)", image},
        {u"$(App.Folder)Tidewire.so", parts.folder + u"Tidewire.so"},
        {u"$($(App.Name))", u"$(" + parts.name + u")"},
        {u"$(app.folder)", u"$(app.folder)"},
        {u"$(Unknown.Token)/x", u"$(Unknown.Token)/x"},
        {u"$()", u"$()"},
        {u"$(Keelbase.InstallDir)Tidewire.so", u"/opt/keelbase/Tidewire.so"},
        {u"$(FOLDERID_ProgramData)\\Quillon", u"/machine/ProgramData\\Quillon"},
        {u"$(FOLDERID_Profile)", u"$(FOLDERID_Profile)"},      // failing call
        {u"$(FOLDERID_Desktop)", u"$(FOLDERID_Desktop)"},      // no path came back
        {u"$(FOLDERID_Documents)", u"$(FOLDERID_Documents)"},  // not known to the seam
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replaced(c.in), c.out) << helper::ToUTF8(c.in);
    }
    // The folder keeps its trailing slash, so App.Folder joins straight onto a file name.
    EXPECT_EQ(parts.folder.back(), u'/');
}

TEST_F(PathHelpersTest, KeelbaseFolderComesFromTheNativeValueAndStaysWhenMissing) {
    EXPECT_EQ(replaced(u"$(Keelbase.InstallDir)"), u"/opt/keelbase/");
    // The fake records each read, and the last must be the install value under the key.
    ASSERT_FALSE(registry->reads.empty());
    EXPECT_EQ(registry->reads.back(),
              std::make_pair(std::u16string(kKeelbaseKey), std::u16string(u"Install Dir")));

    PathHelpers bare(shell, std::make_shared<FakeOSInfo>(Ambertide::internal::kPlatformX64),
                     std::make_shared<FakeRegistryAPI>());
    std::u16string text = u"$(Keelbase.InstallDir)\\Tidewire.so";
    // replace still reports success when a token cannot be resolved, and the token stays as
    // written.
    EXPECT_TRUE(bare.replace(text));
    EXPECT_EQ(text, u"$(Keelbase.InstallDir)\\Tidewire.so");
}

TEST_F(PathHelpersTest, AValueIsNeverScannedAgain) {
    registry->set(kKeelbaseKey, u"Install Dir", u"$(OS.Platform)");
    // The inserted $(OS.Platform) stays literal, while the same token from the input is replaced.
    EXPECT_EQ(replaced(u"$(Keelbase.InstallDir)/$(OS.Platform)"), u"$(OS.Platform)/x64");
}

TEST(PathHelpersPlatformTest, PlatformNames) {
    const struct {
        DWORD platform;
        std::u16string out;
    } cases[] = {{0, u"win32"}, {1, u"x64"}, {2, u"PlatformUnknown"}, {7, u"$(OS.Platform)"}};
    for (const auto& c : cases) {
        PathHelpers helpers(std::make_shared<FakeShlObjAPI>(),
                            std::make_shared<FakeOSInfo>(c.platform),
                            std::make_shared<FakeRegistryAPI>());
        std::u16string text = u"$(OS.Platform)";
        EXPECT_TRUE(helpers.replace(text));
        EXPECT_EQ(text, c.out) << c.platform;
    }
}

}  // namespace

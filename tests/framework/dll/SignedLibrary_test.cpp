// The loader against real files: a signed library is found along token folders, passes the
// trust check and is bound; an unsigned copy of it in the same folder is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include <zelmachine.h>

#include "foundation/HelperFunctions.h"
#include "foundation/registry/CRegKey.h"
#include "framework/ModuleException.h"
#include "framework/dll/SharedLibrary.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace Ostrand;
namespace fs = std::filesystem;

// Fixture that lays out a real folder under the machine root holding the built test library, its
// .sig file and an unsigned copy. It points the registry's Install Dir at that folder.
class SignedLibraryTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        const fs::path built(ZEL_PATH_LoaderTestLib);
        folder_ = fs::path(root()) / "Keelbase";
        fs::create_directories(folder_);
        fs::copy_file(built, folder_ / "LoaderTestLib.so");
        fs::copy_file(built.string() + ".sig", folder_ / "LoaderTestLib.so.sig");
        // Same bytes as LoaderTestLib.so but without a .sig, so the signature is the only
        // difference between the two files.
        fs::copy_file(built, folder_ / "Unsigned.so");
        Ambertide::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QUILLON\\KEELBASE"), ERROR_SUCCESS);
        ASSERT_EQ(
            key.SetStringValue(u"Install Dir", helper::ToWString(folder_.string() + "/").c_str()),
            ERROR_SUCCESS);
    }
    fs::path folder_;
};

TEST_F(SignedLibraryTest, ASignedLibraryIsBoundAndAnUnsignedOneRefused) {
    // This constructor takes no seams of its own, so the real file search, loader and registry are
    // used.
    SharedLibrary library(
        LibraryInfo{u"LoaderTestLib.so", {u"$(App.Folder)", u"$(Keelbase.InstallDir)"}});
    const SharedLibrary::Functions* functions = library.getFunctions();
    ASSERT_NE(functions->createObject, nullptr);
    ASSERT_NE(functions->releaseObject, nullptr);
    ASSERT_NE(functions->getVersionNum, nullptr);
    ASSERT_NE(functions->getVersionStr, nullptr);
    // The cast goes through void(*)() to move between unrelated function pointer types. 2001000 is
    // the value GetVersionNum returns in LoaderTestLib.
    const auto versionNum =
        reinterpret_cast<DWORD (*)()>(reinterpret_cast<void (*)()>(functions->getVersionNum));
    EXPECT_EQ(versionNum(), 2001000u);

    try {
        // The constructor must throw. Reaching ADD_FAILURE means the unsigned file was bound.
        SharedLibrary unsigned_(LibraryInfo{u"Unsigned.so", {u"$(Keelbase.InstallDir)"}});
        ADD_FAILURE() << "an unsigned library was loaded";
    } catch (const ModuleException& e) {
        EXPECT_STREQ(e.what(), "Failed to load library");
    }
}

}  // namespace

/*
 * Checks that the shell's folder calls answer with paths under the machine root that
 * ZEL_MACHINE_ROOT names, joined with forward slashes. Folder IDs go through SHGetKnownFolderPath
 * and CSIDL numbers through SHGetFolderPathW. The tests cover the create flags, the refusal of
 * unknown folders and of token handles, and the error when no machine root is set.
 */
#include <sys/stat.h>

#include <shlobj.h>
#include <windows.h>

#include "platform/win32/file/FileTestSupport.h"

namespace {

using filetest::Exists;
using filetest::N;

class KnownFoldersTest : public zeltest::MachineTest {
protected:
    // Returns the folder as a narrow string, or "" when no path came back, and passes the call's
    // HRESULT out through hr when one is given. The wide path is converted before CoTaskMemFree
    // releases the buffer the call allocated.
    std::string Known(const KNOWNFOLDERID& id, DWORD flags, HRESULT* hr = nullptr) {
        PWSTR path = nullptr;
        const HRESULT result = SHGetKnownFolderPath(id, flags, nullptr, &path);
        if (hr != nullptr) {
            *hr = result;
        }
        std::string out = path == nullptr ? "" : N(path);
        CoTaskMemFree(path);
        return out;
    }
};

TEST_F(KnownFoldersTest, MapsEveryFolderUnderTheMachineRoot) {
    const struct {
        const KNOWNFOLDERID* id;
        std::string relative;
    } cases[] = {
        {&FOLDERID_ProgramData, "ProgramData"},
        {&FOLDERID_ProgramFiles, "Program Files"},
        {&FOLDERID_ProgramFilesX64, "Program Files"},
        {&FOLDERID_ProgramFilesX86, "Program Files (x86)"},
        {&FOLDERID_ProgramFilesCommon, "Program Files/Common Files"},
        {&FOLDERID_ProgramFilesCommonX86, "Program Files (x86)/Common Files"},
        {&FOLDERID_System, "Windows/System32"},
        {&FOLDERID_Windows, "Windows"},
    };
    for (const auto& c : cases) {
        // Starts as E_FAIL so the check below shows that the call itself set S_OK.
        HRESULT hr = E_FAIL;
        EXPECT_EQ(Known(*c.id, 0, &hr), root() + "/" + c.relative);
        EXPECT_EQ(hr, S_OK);
    }
    const std::string profile = Known(FOLDERID_Profile, 0);
    // The user's folder name is not fixed, so only the prefix is checked: rfind at position 0
    // matches only at the start.
    EXPECT_EQ(profile.rfind(root() + "/Users/", 0), 0u);
    EXPECT_EQ(Known(FOLDERID_LocalAppData, 0), profile + "/AppData/Local");
    EXPECT_EQ(Known(FOLDERID_RoamingAppData, 0), profile + "/AppData/Roaming");
    EXPECT_EQ(Known(FOLDERID_Documents, 0), profile + "/Documents");
}

TEST_F(KnownFoldersTest, CreatesTheFolderOnlyWhenAsked) {
    const std::string path = Known(FOLDERID_ProgramData, 0);
    // Without KF_FLAG_CREATE the path is given but the folder is not made.
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(Known(FOLDERID_ProgramData, KF_FLAG_CREATE), path);
    EXPECT_TRUE(Exists(path));
}

TEST_F(KnownFoldersTest, RefusesWhatItCannotAnswer) {
    const KNOWNFOLDERID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    HRESULT hr = S_OK;
    EXPECT_EQ(Known(unknown, 0, &hr), "");
    EXPECT_EQ(hr, E_INVALIDARG);
    // Starts non-null so the check below proves that a refused call clears the out pointer. A
    // token handle other than null is refused.
    PWSTR path = reinterpret_cast<PWSTR>(1);
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, reinterpret_cast<HANDLE>(8), &path),
              E_INVALIDARG);
    EXPECT_EQ(path, nullptr);
}

TEST_F(KnownFoldersTest, CsidlNumbersNameTheSameFolders) {
    WCHAR path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON | CSIDL_FLAG_CREATE, nullptr,
                               SHGFP_TYPE_CURRENT, path),
              S_OK);
    EXPECT_EQ(N(path), root() + "/Program Files/Common Files");
    EXPECT_TRUE(Exists(N(path)));
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path),
              S_OK);
    EXPECT_EQ(N(path), Known(FOLDERID_ProgramData, 0));
    // A CSIDL number the layer has no folder for is refused rather than answered.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x77, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

TEST(KnownFoldersNoMachineTest, FailsWithoutAMachineRoot) {
    const char* old = ::getenv("ZEL_MACHINE_ROOT");
    // Copied at once, since the pointer getenv gave may not stay valid after unsetenv.
    const std::string saved = old == nullptr ? "" : old;
    ::unsetenv("ZEL_MACHINE_ROOT");
    PWSTR path = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path),
              HRESULT_FROM_WIN32(ERROR_BAD_ENVIRONMENT));
    EXPECT_EQ(path, nullptr);
    if (old != nullptr) {
        ::setenv("ZEL_MACHINE_ROOT", saved.c_str(), 1);
    }
}

}  // namespace

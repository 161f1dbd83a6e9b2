// Contract tests of extracting one cabinet member into a private folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <windows.h>
#include <zelcabinet.h>

#include "support/MachineRootFixture.h"
#include "testing/TestPki.h"

namespace {

// Widens byte by byte, which is right only for the ASCII paths these tests build.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

class CabinetMemberTest : public zeltest::MachineTest {
protected:
    // Builds a flat cabinet (--nopath) with gcab from two files, with the member stored as
    // "Trusted.JS". It returns the cabinet path, or "" when gcab fails.
    std::string Cabinet(const std::string& name) {
        const std::string folder = root() + "/content";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/Trusted.JS") << "[VER]\n9\n";
        std::ofstream(folder + "/other.txt") << "other";
        const std::string cabinet = root() + "/" + name;
        return zeltrust::testing::RunProgram({ZEL_GCAB, "--create", "--nopath", cabinet,
                                              folder + "/other.txt", folder + "/Trusted.JS"}) == 0
                   ? cabinet
                   : std::string();
    }
};

TEST_F(CabinetMemberTest, ExtractsTheMemberIntoAPrivateFolderAndRemovesIt) {
    const std::string cabinet = Cabinet("update.cab");
    ASSERT_FALSE(cabinet.empty());
    WCHAR extracted[1024];
    // The member is asked for as "trusted.js", so the lookup must ignore case.
    ASSERT_EQ(ZelExtractCabinetMemberW(Wide(cabinet).c_str(), u"trusted.js", extracted, 1024),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::u16string wide(extracted);
    const std::string path(wide.begin(), wide.end());
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "[VER]\n9\n");
    // The folder holding the extracted file must be mode 0700, so only its owner can reach it.
    struct stat folder {};
    ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // Removing the extracted file must also remove its private folder.
    EXPECT_TRUE(ZelRemoveExtractedFileW(extracted));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
    // Only files extracted here are removed.
    EXPECT_FALSE(ZelRemoveExtractedFileW(Wide(cabinet).c_str()));
    EXPECT_TRUE(std::filesystem::exists(cabinet));
}

// Each failure must return its own code. Size 8 is too small for the extracted path. "." and ".."
// are refused as member names.
TEST_F(CabinetMemberTest, FailuresLeaveNothingBehind) {
    const std::string cabinet = Cabinet("update.cab");
    std::ofstream(root() + "/broken.cab") << "not a cabinet";
    WCHAR extracted[1024];
    const struct {
        const char* what;
        std::string cabinet;
        const char16_t* member;
        DWORD size;
        DWORD expected;
    } cases[] = {
        {"no such member", cabinet, u"missing.js", 1024, ERROR_FILE_NOT_FOUND},
        {"no cabinet", root() + "/missing.cab", u"trusted.js", 1024, ERROR_FILE_NOT_FOUND},
        {"not a cabinet", root() + "/broken.cab", u"trusted.js", 1024, ERROR_BAD_FORMAT},
        {"buffer too small", cabinet, u"trusted.js", 8, ERROR_INSUFFICIENT_BUFFER},
        {"a member named ..", cabinet, u"..", 1024, ERROR_INVALID_PARAMETER},
        {"a member named .", cabinet, u".", 1024, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZelExtractCabinetMemberW(Wide(c.cabinet).c_str(), c.member, extracted, c.size),
                  c.expected)
            << c.what;
    }
    WCHAR temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    // GetTempPathW's count excludes the terminator. Narrowing each unit assumes an ASCII temp
    // path.
    const std::string tempFolder(temp, temp + n);
    if (std::filesystem::exists(tempFolder)) {
        for (const auto& entry : std::filesystem::directory_iterator(tempFolder)) {
            // rfind(prefix, 0) == 0 means the name starts with "cabinet-", so no failed call may
            // leave such an entry.
            EXPECT_NE(entry.path().filename().string().rfind("cabinet-", 0), 0u) << entry.path();
        }
    }
}

}  // namespace

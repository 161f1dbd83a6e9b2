// Memory from /proc/meminfo, drives from the machine's drives.ini, character types.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/PerfTreeFixture.h"
#include "windows.h"
#include "zelmachine.h"

namespace {

using perftest::PerfTreeTest;

TEST_F(PerfTreeTest, MemoryStatusComesFromMeminfo) {
    // Values are in kB and multiplied by 1024; available memory comes from MemAvailable, not
    // MemFree.
    Write("meminfo",
          "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    4096000 kB\n"
          "SwapTotal:       1024 kB\nSwapFree:        512 kB\n");
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(16384000ull * 1024, status.ullTotalPhys);
    EXPECT_EQ(4096000ull * 1024, status.ullAvailPhys);
    // Load is the used share of physical memory: (16384000 - 4096000) / 16384000 = 0.75, so 75.
    EXPECT_EQ(75u, status.dwMemoryLoad);
    // The page file adds swap to physical memory: 16384000 + 1024 kB in all and 4096000 + 512 kB
    // available.
    EXPECT_EQ((16384000ull + 1024) * 1024, status.ullTotalPageFile);
    EXPECT_EQ((4096000ull + 512) * 1024, status.ullAvailPageFile);

    // dwLength must match the structure's size exactly; one byte short is refused.
    status.dwLength = sizeof status - 1;
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    Write("meminfo", "MemTotal: 5 kB\n");  // an old kernel without MemAvailable
    status.dwLength = sizeof status;
    // A meminfo without MemAvailable is unreadable, not zero available.
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
}

class DrivesTest : public zeltest::MachineTest {
protected:
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it.
    void Drives(const std::string& text) {
        std::filesystem::create_directories(root() + "/machine");
        std::ofstream(root() + "/machine/drives.ini") << text;
    }
};

TEST_F(DrivesTest, AMachineWithoutSettingsHasDriveCAtItsRoot) {
    WCHAR buffer[16];
    EXPECT_EQ(4u, GetLogicalDriveStringsW(16, buffer));
    EXPECT_EQ(std::u16string(u"C:\\\0", 5), std::u16string(buffer, 5));
    EXPECT_EQ(static_cast<UINT>(DRIVE_FIXED), GetDriveTypeW(u"C:\\"));
    // Setup writes drive C: with CRLF line ends and the root as its path.
    ASSERT_EQ(0u, ZelSetUpMachine());
    std::ifstream file(root() + "/machine/drives.ini");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("[C:]\r\nPath=" + root() + "\r\nType=fixed"));
}

TEST_F(DrivesTest, DrivesComeFromTheSettingsFile) {
    std::filesystem::create_directories(root() + "/usb");
    Drives("[E:]\nPath=" + root() + "/usb\nType=removable\n[C:]\nPath=" + root() +
           "\nType=fixed\n[D:]\nPath=" + root() + "/no-disc\nType=cdrom\n[F:]\nPath=" + root() +
           "/gone\nType=fixed\n");
    WCHAR buffer[32];
    // Four drives of 4 characters plus the list's final null need 17; a short buffer gets that
    // size back, while a fitting one gets 16, the final null left out.
    EXPECT_EQ(17u, GetLogicalDriveStringsW(4, buffer));  // too small: the size needed
    ASSERT_EQ(16u, GetLogicalDriveStringsW(32, buffer));
    // Drives come out by letter, not in file order, and D: and F: are listed though their folders
    // do not exist.
    EXPECT_EQ(std::u16string(u"C:\\\0D:\\\0E:\\\0F:\\\0\0", 17), std::u16string(buffer, 17));

    struct TypeCase {
        const char16_t* name;
        UINT type;
    } types[] = {{u"C:", DRIVE_FIXED},
                 {u"d:\\", DRIVE_CDROM},
                 {u"E:", DRIVE_REMOVABLE},
                 {u"G:", DRIVE_NO_ROOT_DIR},
                 {u"C:\\x", DRIVE_NO_ROOT_DIR}};
    // Lower case letters and a missing backslash are accepted; an unset letter or a path below a
    // root gives DRIVE_NO_ROOT_DIR.
    for (const TypeCase& c : types) {
        EXPECT_EQ(c.type, GetDriveTypeW(c.name));
    }

    ULARGE_INTEGER total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:", nullptr, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    // F: is set but its folder is missing, which reads as not ready; G: is not set at all.
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"F:\\", nullptr, &total, &free));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"G:", nullptr, &total, &free));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

TEST_F(DrivesTest, ADamagedSettingsFileIsAnError) {
    // Each text breaks one rule: a section that is no drive letter, a relative path, an unknown
    // type, a missing Path.
    for (const char* text : {"[Data]\nPath=/\nType=fixed\n", "[C:]\nPath=relative\nType=fixed\n",
                             "[C:]\nPath=/\nType=floppy\n", "[C:]\nType=fixed\n"}) {
        Drives(text);
        WCHAR buffer[16];
        EXPECT_EQ(0u, GetLogicalDriveStringsW(16, buffer)) << text;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError()) << text;
    }
}

TEST(StringTypeTest, UnicodeLettersAndDigitsAreClassifiedWhateverTheLocale) {
    const std::u16string text = u"aZ9é—Ω \xD83D\xDE00.";
    // One type word per UTF-16 unit: the surrogate pair at 7 and 8 is classified half by half, and
    // neither half counts as a letter or digit.
    std::vector<WORD> types(text.size());
    ASSERT_TRUE(
        GetStringTypeW(CT_CTYPE1, text.data(), static_cast<int>(text.size()), types.data()));
    const WORD alnum = C1_ALPHA | C1_DIGIT;
    EXPECT_TRUE(types[0] & C1_LOWER);
    EXPECT_TRUE(types[1] & C1_UPPER);
    EXPECT_TRUE(types[2] & C1_DIGIT);
    EXPECT_TRUE(types[3] & C1_ALPHA) << "é";
    EXPECT_FALSE(types[4] & alnum) << "—";
    EXPECT_TRUE(types[4] & C1_PUNCT) << "—";
    EXPECT_TRUE(types[5] & C1_UPPER) << "Ω";
    EXPECT_TRUE(types[6] & C1_BLANK);
    EXPECT_FALSE(types[7] & alnum);
    EXPECT_FALSE(types[8] & alnum);
    EXPECT_TRUE(types[9] & C1_PUNCT);
    WORD one[2];
    // Only CT_CTYPE1 is answered, and a length of 0 is refused rather than read as empty.
    EXPECT_FALSE(GetStringTypeW(CT_CTYPE2, u"a", 1, one));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_FALSE(GetStringTypeW(CT_CTYPE1, u"a", 0, one));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

}  // namespace

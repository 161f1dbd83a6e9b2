// Drives from the machine's drives.ini.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/MachineRootFixture.h"
#include "windows.h"
#include "zelmachine.h"

namespace {

// root() comes from MachineTest. Drives writes drives.ini beneath it, and the temporary stream is
// flushed and closed before the next statement.
class DrivesTest : public zeltest::MachineTest {
protected:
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
    // Setting up the machine writes the default drive back to drives.ini, with CRLF line ends.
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
    // Four drives of 4 characters plus the final NUL need 17. A buffer that fits gets 16, which
    // leaves out the final NUL, and the drives come sorted whatever the file's order.
    EXPECT_EQ(17u, GetLogicalDriveStringsW(4, buffer));  // too small: the size needed
    ASSERT_EQ(16u, GetLogicalDriveStringsW(32, buffer));
    EXPECT_EQ(std::u16string(u"C:\\\0D:\\\0E:\\\0F:\\\0\0", 17), std::u16string(buffer, 17));

    struct TypeCase {
        const char16_t* name;
        UINT type;
    } types[] = {{u"C:", DRIVE_FIXED},
                 {u"d:\\", DRIVE_CDROM},
                 {u"E:", DRIVE_REMOVABLE},
                 {u"G:", DRIVE_NO_ROOT_DIR},
                 {u"C:\\x", DRIVE_NO_ROOT_DIR}};
    // Names match in either case, with or without a trailing backslash. An unlisted letter, or a
    // path below the root, gives DRIVE_NO_ROOT_DIR.
    for (const TypeCase& c : types) {
        EXPECT_EQ(c.type, GetDriveTypeW(c.name));
    }

    ULARGE_INTEGER total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:", nullptr, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    // F: is listed but its directory is missing, so it reads as not ready. G: is not listed at
    // all, so it is not found.
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"F:\\", nullptr, &total, &free));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"G:", nullptr, &total, &free));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

TEST_F(DrivesTest, ADamagedSettingsFileIsAnError) {
    // Each text breaks one rule: a section that is not a drive, a relative path, an unknown type,
    // or a missing Path.
    for (const char* text : {"[Data]\nPath=/\nType=fixed\n", "[C:]\nPath=relative\nType=fixed\n",
                             "[C:]\nPath=/\nType=floppy\n", "[C:]\nType=fixed\n"}) {
        Drives(text);
        WCHAR buffer[16];
        EXPECT_EQ(0u, GetLogicalDriveStringsW(16, buffer)) << text;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError()) << text;
    }
}

}  // namespace

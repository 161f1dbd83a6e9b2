/*
 * Tests the version-resource layer from both ends. Descriptors go through ParseVersionDescriptor
 * and BuildVersionBlock and are then queried with VerQueryValueW using Windows query paths.
 * GetFileVersionInfoSizeW and GetFileVersionInfoW are checked on files that have no record and on
 * the record built into the layer library. OsVersionTest makes the machine pose as another Windows
 * version by writing an osversion.ini under the fixture root; this changes both the version block
 * reported for KERNEL32.dll and what VerifyVersionInfoW answers. VerifyAgainst is then tested
 * directly against an OsVersion. LoadBlock and QueryString wrap the size-then-read calls and the
 * string lookup.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <shlobj.h>
#include <windows.h>

#include "platform/win32/file/FileTestSupport.h"
#include "version/OsVersion.h"
#include "version/VersionRecord.h"

namespace {

using filetest::W;
using filetest::WriteText;

// readlink does not add a terminating NUL, so only n bytes are used; on failure n is -1 and the
// path comes back empty.
std::string SelfPath() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::vector<BYTE> LoadBlock(const std::u16string& path) {
    // The handle starts at 7, so the check below proves the call wrote 0 into it.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    // A size of 0 means the file has no record: the read is skipped and an empty block is
    // returned.
    std::vector<BYTE> block(size);
    if (size > 0) {
        EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    }
    return block;
}

// A failed lookup returns the text "<missing>", so every query can be checked in one EXPECT_EQ.
std::u16string QueryString(const std::vector<BYTE>& block, const char16_t* path) {
    void* value = nullptr;
    UINT chars = 0;
    if (!VerQueryValueW(block.data(), path, &value, &chars)) {
        return u"<missing>";
    }
    return std::u16string(static_cast<const char16_t*>(value), chars - 1);
}

// Entries are "key=value" separated by NUL, and an empty entry ends the list. The lengths are
// given explicitly because a literal is cut at its first NUL otherwise; for example 13 + 22 = 35
// for the first two entries. The ProductName value is UTF-8 and must come back as the UTF-16
// "Café".
TEST(VersionBlockTest, AnswersTheWindowsQueryPaths) {
    const std::string descriptor = std::string("FileType=dll\0Translation=0409 04B0\0", 35) +
                                   std::string("FileVersion=1.2.3.4\0ProductVersion=5.6\0", 39) +
                                   std::string("ProductName=Caf\xC3\xA9\0\0", 18);
    auto record = win32::ParseVersionDescriptor(descriptor);
    ASSERT_TRUE(record.ok());
    const std::vector<uint8_t> block = win32::BuildVersionBlock(record.value);

    void* data = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &data, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(data);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00050006u);
    EXPECT_EQ(fixed->dwFileType, VFT_DLL);

    // Each translation is two WORDs, the language and then the code page, so one translation is 4
    // bytes.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &data, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(static_cast<const WORD*>(data)[0], 0x0409);
    EXPECT_EQ(static_cast<const WORD*>(data)[1], 0x04B0);

    // The hex key may be written in either case, and value names match regardless of case. An
    // unknown name, another language, or a key with only four hex digits must all miss.
    EXPECT_EQ(QueryString(std::vector<BYTE>(block.begin(), block.end()),
                          u"\\StringFileInfo\\040904b0\\FileVersion"),
              u"1.2.3.4");
    EXPECT_EQ(QueryString(std::vector<BYTE>(block.begin(), block.end()),
                          u"\\StringFileInfo\\040904B0\\productname"),
              u"Caf\u00e9");
    EXPECT_EQ(QueryString(std::vector<BYTE>(block.begin(), block.end()),
                          u"\\StringFileInfo\\040904b0\\CompanyName"),
              u"<missing>");
    EXPECT_EQ(QueryString(std::vector<BYTE>(block.begin(), block.end()),
                          u"\\StringFileInfo\\040704b0\\FileVersion"),
              u"<missing>");
    EXPECT_EQ(QueryString(std::vector<BYTE>(block.begin(), block.end()),
                          u"\\StringFileInfo\\0409\\FileVersion"),
              u"<missing>");
}

// An entry prefixed with "<translation>/" applies only to that translation; entries without a
// prefix are shared by all of them.
TEST(VersionBlockTest, AStringCanBeGivenForOneTranslationOnly) {
    const std::string descriptor =
        std::string("Translation=0409 04B0,0407 04E4\0FileDescription=Everywhere\0", 59) +
        std::string("040904b0/FileDescription=\0ProductName=Both\0", 43) +
        std::string("040704E4/Comments=German only\0\0", 31);
    auto record = win32::ParseVersionDescriptor(descriptor);
    ASSERT_TRUE(record.ok());
    const std::vector<uint8_t> block = win32::BuildVersionBlock(record.value);

    void* data = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &data, &length));
    // With two translations the value is 8 bytes, and the second pair sits at WORD indexes 2 and
    // 3.
    ASSERT_EQ(length, 8u);
    EXPECT_EQ(static_cast<const WORD*>(data)[2], 0x0407);
    EXPECT_EQ(static_cast<const WORD*>(data)[3], 0x04E4);

    // The scoped empty description replaces the shared one for its translation only, and an
    // empty value reports the length 0 as on Windows.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\FileDescription", &data,
                               &length));
    EXPECT_EQ(length, 0u);
    const std::vector<BYTE> bytes(block.begin(), block.end());
    EXPECT_EQ(QueryString(bytes, u"\\StringFileInfo\\040704E4\\FileDescription"), u"Everywhere");
    EXPECT_EQ(QueryString(bytes, u"\\StringFileInfo\\040904B0\\ProductName"), u"Both");
    EXPECT_EQ(QueryString(bytes, u"\\StringFileInfo\\040704E4\\ProductName"), u"Both");
    EXPECT_EQ(QueryString(bytes, u"\\StringFileInfo\\040704E4\\Comments"), u"German only");
    // Comments exists only for 040704E4; the prefixed form is never stored as a literal value
    // name.
    EXPECT_EQ(QueryString(bytes, u"\\StringFileInfo\\040904B0\\Comments"), u"<missing>");
    EXPECT_EQ(QueryString(bytes, u"\\StringFileInfo\\040904B0\\040704E4/Comments"), u"<missing>");
}

// The three cases are an entry without '=', data without its closing NUL, and the byte 0xFF, which
// is never valid UTF-8.
TEST(VersionBlockTest, RefusesADamagedDescriptor) {
    EXPECT_FALSE(win32::ParseVersionDescriptor(std::string("NoEquals\0\0", 10)).ok());
    EXPECT_FALSE(win32::ParseVersionDescriptor(std::string("Unterminated=1", 14)).ok());
    EXPECT_FALSE(win32::ParseVersionDescriptor(std::string("Bad=\xFF\0\0", 7)).ok());
}

// Each case is a file with no record. A missing file and a missing parent folder give different
// errors, and ERROR_RESOURCE_TYPE_NOT_FOUND for this ELF differs from
// ERROR_RESOURCE_DATA_NOT_FOUND for plain text.
TEST(FileVersionInfoTest, FilesWithoutARecordAnswerLikeWindowsFilesWithoutOne) {
    zeltest::MachineRoot machine;
    WriteText(machine.path() + "/text.txt", "not an executable");
    // Not regular files: refused at once (a FIFO without a writer would block a plain open).
    ASSERT_EQ(::mkfifo((machine.path() + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((machine.path() + "/folder").c_str(), 0700), 0);
    const struct {
        std::string path;
        DWORD error;
    } cases[] = {
        {SelfPath(), ERROR_RESOURCE_TYPE_NOT_FOUND},  // ELF without a record
        {machine.path() + "/text.txt", ERROR_RESOURCE_DATA_NOT_FOUND},
        {machine.path() + "/missing.so", ERROR_FILE_NOT_FOUND},
        {machine.path() + "/nodir/missing.so", ERROR_PATH_NOT_FOUND},
        {machine.path() + "/fifo", ERROR_ACCESS_DENIED},
        {machine.path() + "/folder", ERROR_ACCESS_DENIED},
    };
    // Each call must fail with 0 and set the error in GetLastError itself; the case's path is
    // streamed with any failure.
    for (const auto& c : cases) {
        DWORD handle = 0;
        EXPECT_EQ(GetFileVersionInfoSizeW(W(c.path).c_str(), &handle), 0u) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
}

// dladdr on GetFileVersionInfoSizeW finds the file of the shared object that defines it, and that
// file's own record is what gets read.
TEST(FileVersionInfoTest, ReadsTheRecordTheBuildWroteIntoTheLayerLibrary) {
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&GetFileVersionInfoSizeW), &info), 0);
    const std::vector<BYTE> block = LoadBlock(W(info.dli_fname));
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(QueryString(block, u"\\StringFileInfo\\040904b0\\ProductName"),
              u"Zel platform layer");
    EXPECT_EQ(QueryString(block, u"\\StringFileInfo\\040904b0\\OriginalFilename"),
              u"libzelwin32.so");
    // A buffer one byte smaller than the reported size must fail outright with
    // ERROR_INSUFFICIENT_BUFFER.
    std::vector<BYTE> small(block.size() - 1);
    EXPECT_FALSE(GetFileVersionInfoW(W(info.dli_fname).c_str(), 0, static_cast<DWORD>(small.size()),
                                     small.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

class OsVersionTest : public zeltest::MachineTest {
protected:
    // The mkdir is asserted to succeed, so the machine folder must not exist yet and Pose can run
    // at most once per test.
    void Pose(const std::string& settings) {
        ASSERT_EQ(::mkdir((root() + "/machine").c_str(), 0755), 0);
        WriteText(root() + "/machine/osversion.ini", "[Version]\r\n" + settings);
    }
    // The version block of KERNEL32.dll in the system folder reports whichever version the machine
    // currently poses as.
    std::u16string KernelPath() {
        WCHAR system[MAX_PATH];
        EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, 0, system), S_OK);
        return std::u16string(system) + u"\\KERNEL32.dll";
    }
    // The same condition is set for each single-bit flag in mask, from 1 up to VER_PRODUCT_TYPE. A
    // copy is passed because VerifyVersionInfoW takes a non-const pointer.
    BOOL Verify(DWORD mask, BYTE condition, const OSVERSIONINFOEXW& info) {
        ULONGLONG conditions = 0;
        for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
            if (mask & bit) {
                conditions = VerSetConditionMask(conditions, bit, condition);
            }
        }
        OSVERSIONINFOEXW copy = info;
        return VerifyVersionInfoW(&copy, mask, conditions);
    }
};

// With no osversion.ini the machine poses as 10.0.19045.0; the minor version is left at 0 in info,
// so the equality check compares against 10.0.
TEST_F(OsVersionTest, DefaultsToWindows10Build19045) {
    EXPECT_EQ(QueryString(LoadBlock(KernelPath()), u"\\StringFileInfo\\040904B0\\ProductVersion"),
              u"10.0.19045.0");
    OSVERSIONINFOEXW info{};
    info.dwMajorVersion = 10;
    info.dwBuildNumber = 19045;
    info.dwPlatformId = VER_PLATFORM_WIN32_NT;
    EXPECT_TRUE(Verify(VER_MAJORVERSION | VER_MINORVERSION, VER_EQUAL, info));
    EXPECT_TRUE(Verify(VER_BUILDNUMBER, VER_EQUAL, info));
    EXPECT_TRUE(Verify(VER_PLATFORMID, VER_EQUAL, info));
}

// After posing as 6.1.7601.17514 with service pack 1, asking for service pack 2 with VER_EQUAL
// fails and sets ERROR_OLD_WIN_VERSION.
TEST_F(OsVersionTest, TestsCanPoseAsAnotherVersion) {
    Pose("Major=6\r\nMinor=1\r\nBuild=7601\r\nRevision=17514\r\nServicePackMajor=1\r\n");
    EXPECT_EQ(QueryString(LoadBlock(KernelPath()), u"\\StringFileInfo\\040904B0\\ProductVersion"),
              u"6.1.7601.17514");
    OSVERSIONINFOEXW info{};
    info.wServicePackMajor = 1;
    EXPECT_TRUE(Verify(VER_SERVICEPACKMAJOR, VER_EQUAL, info));
    info.wServicePackMajor = 2;
    EXPECT_FALSE(Verify(VER_SERVICEPACKMAJOR, VER_EQUAL, info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
}

// "ten" is not a number, so reading the version fails with ERROR_BAD_FORMAT instead of falling
// back to the default.
TEST_F(OsVersionTest, ABadSettingFailsInsteadOfGuessing) {
    Pose("Major=ten\r\n");
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(KernelPath().c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FORMAT));
}

// The selected parts are compared in order as one number, major.minor.service pack. For example,
// 10.0 ≥ 10.1 fails even though the majors are equal, and 10.0 sp0 ≥ 10.0 sp1 fails on the service
// pack. An empty mask is refused with its own code.
TEST(VerifyVersionTest, ComparesVersionPartsAsOneNumber) {
    win32::OsVersion os;  // 10.0 SP0, build 19045
    const struct {
        DWORD major, minor;
        WORD spMajor;
        DWORD mask;
        BYTE condition;
        DWORD error;
    } cases[] = {
        {6, 3, 0, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, 0},
        {10, 1, 0, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, 1150},
        {11, 0, 0, VER_MAJORVERSION, VER_LESS, 0},
        {10, 0, 1, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL,
         1150},
        {10, 0, 0, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, VER_EQUAL, 0},
        {0, 0, 0, 0, VER_EQUAL, 160},
    };
    for (const auto& c : cases) {
        OSVERSIONINFOEXW info{};
        info.dwMajorVersion = c.major;
        info.dwMinorVersion = c.minor;
        info.wServicePackMajor = c.spMajor;
        ULONGLONG conditions = 0;
        for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
            if (c.mask & bit) {
                conditions = VerSetConditionMask(conditions, bit, c.condition);
            }
        }
        // VerifyAgainst returns the error code directly, and 0 means the condition held.
        EXPECT_EQ(win32::VerifyAgainst(os, info, c.mask, conditions), c.error)
            << c.major << "." << c.minor << " sp" << c.spMajor;
    }
    // A mask that names a part but has no condition set for it is refused with
    // ERROR_BAD_ARGUMENTS.
    OSVERSIONINFOEXW info{};
    EXPECT_EQ(win32::VerifyAgainst(os, info, VER_MAJORVERSION, 0),
              static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
}

}  // namespace

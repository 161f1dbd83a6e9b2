/*
 * Reads the emulated machine's drive letters from the machine root's drives.ini and answers the
 * Win32 drive queries from them. LoadDrives turns each section into a Drive, checks its letter,
 * absolute Path and Type, and returns the drives sorted by letter; without the file it gives a
 * single fixed C: at the machine root. Each export calls LoadDrives afresh, so a change to the
 * file shows up on the next call. FindDrive and DriveLetterOf map a caller's root name such as
 * "d:\" to its Drive.
 */
#include "drives/Drives.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/ExportGuard.h"
#include "base/text.h"
#include "fileapi.h"
#include "machine/MachineRoot.h"
#include "profile/Profile.h"

namespace win32::drives {
namespace {

struct TypeName {
    const char16_t* name;
    UINT type;
};

constexpr TypeName kTypes[] = {
    {u"removable", DRIVE_REMOVABLE}, {u"fixed", DRIVE_FIXED},     {u"remote", DRIVE_REMOTE},
    {u"cdrom", DRIVE_CDROM},         {u"ramdisk", DRIVE_RAMDISK},
};

// ASCII only: 'a' (97) minus 32 gives 'A' (65); any other character comes back unchanged.
char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

}  // namespace

char16_t DriveLetterOf(std::u16string_view name) {
    // Accepts exactly "X:", "X:\" and "X:/"; "C:\Windows" has more than three characters and so
    // gives 0.
    if ((name.size() != 2 && name.size() != 3) || name[1] != u':' ||
        (name.size() == 3 && name[2] != u'\\' && name[2] != u'/')) {
        return 0;
    }
    const char16_t letter = Upper(name[0]);
    // A non-letter before the colon, such as "1:", is still not in 'A' to 'Z' after Upper and
    // gives 0.
    return letter >= u'A' && letter <= u'Z' ? letter : 0;
}

std::string DefaultDrivesFile(const std::string& machineRoot) {
    // Describes the same single fixed C: drive at the machine root that LoadDrives falls back to
    // when the file is absent, written with CRLF line endings.
    return "; Drives of this machine: [<letter>:] with Path=<folder> and Type=removable, fixed,\r\n"
           "; remote, cdrom or ramdisk.\r\n[C:]\r\nPath=" +
           machineRoot + "\r\nType=fixed\r\n";
}

Result<std::vector<Drive>> LoadDrives() {
    using R = Result<std::vector<Drive>>;
    auto root = MachineRoot();
    if (!root.ok()) {
        return R::Fail(root.error);
    }
    const std::string file = root.value + "/machine/drives.ini";
    auto sections = profile::SectionNames(file);
    if (!sections.ok()) {
        // Only a missing file or folder gives the default drive; any other read failure, and any
        // bad section, fails the whole load.
        if (sections.error == ERROR_FILE_NOT_FOUND || sections.error == ERROR_PATH_NOT_FOUND) {
            return R::Ok({Drive{.letter = u'C', .folder = root.value, .type = DRIVE_FIXED}});
        }
        return R::Fail(sections.error);
    }
    std::vector<Drive> drives;
    for (const std::u16string& section : sections.value) {
        Drive drive;
        drive.letter = DriveLetterOf(section);
        auto path = profile::ReadValue(file, section, u"Path");
        auto type = profile::ReadValue(file, section, u"Type");
        // The size check allows only the two-character "X:" form as a section name, so "[C:\]"
        // passes DriveLetterOf yet is rejected; Path must be absolute, starting with '/'.
        if (drive.letter == 0 || section.size() != 2 || !path.ok() || path.value.empty() ||
            path.value[0] != u'/' || !type.ok()) {
            return R::Fail(ERROR_INVALID_DATA);
        }
        drive.folder = Utf16ToUtf8Lossy(path.value);
        // The match is exact and case sensitive, so "Fixed" matches no entry, and drive.type stays
        // 0 and fails below.
        for (const TypeName& t : kTypes) {
            if (type.value == t.name) {
                drive.type = t.type;
            }
        }
        if (drive.type == 0) {
            return R::Fail(ERROR_INVALID_DATA);
        }
        drives.push_back(std::move(drive));
    }
    // Sorting gives GetLogicalDriveStringsW its letter order whatever the section order in the
    // file.
    std::sort(drives.begin(), drives.end(),
              [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
    return R::Ok(std::move(drives));
}

}  // namespace win32::drives

namespace {

using win32::drives::Drive;

// The drive a name stands for; none for other names.
const Drive* FindDrive(const std::vector<Drive>& drives, std::u16string_view name) {
    // Every loaded drive has a nonzero letter, so a name that gives 0 here matches none of them.
    const char16_t letter = win32::drives::DriveLetterOf(name);
    for (const Drive& drive : drives) {
        if (drive.letter == letter) {
            return &drive;
        }
    }
    return nullptr;
}

}  // namespace

WINBASEAPI DWORD WINAPI GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return win32::GuardExport<DWORD>(0, [&]() -> DWORD {
        auto drives = win32::drives::LoadDrives();
        if (!drives.ok()) {
            SetLastError(drives.error);
            return 0;
        }
        std::u16string text;
        for (const Drive& drive : drives.value) {
            // Each drive adds four characters, "X:\" and a NUL. For C: and D: the text is 8
            // characters, needed is 9 with the final NUL, and a large enough buffer gets 8
            // returned.
            text += drive.letter;
            text += u":\\";
            text.push_back(0);
        }
        const DWORD needed = static_cast<DWORD>(text.size() + 1);
        // A null or short buffer gets the size including the final NUL and nothing written, which
        // is the usual two-call pattern.
        if (lpBuffer == nullptr || nBufferLength < needed) {
            return needed;
        }
        std::memcpy(lpBuffer, text.data(), text.size() * sizeof(char16_t));
        lpBuffer[text.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(text.size());
    });
}

WINBASEAPI UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName) {
    // A null root is answered before any file is read.
    if (lpRootPathName == nullptr) {
        return DRIVE_NO_ROOT_DIR;
    }
    return win32::GuardExport<UINT>(DRIVE_UNKNOWN, [&]() -> UINT {
        auto drives = win32::drives::LoadDrives();
        if (!drives.ok()) {
            // A drives file that fails to load is reported as DRIVE_UNKNOWN rather than as a
            // missing root.
            return DRIVE_UNKNOWN;
        }
        const Drive* drive = FindDrive(drives.value, lpRootPathName);
        return drive != nullptr ? drive->type : DRIVE_NO_ROOT_DIR;
    });
}

WINBASEAPI BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName,
                                           PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                           PULARGE_INTEGER lpTotalNumberOfBytes,
                                           PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    return win32::GuardExport<BOOL>(FALSE, [&] {
        // Without a name the current folder is measured.
        std::string folder = ".";
        DWORD missing = ERROR_PATH_NOT_FOUND;
        if (lpDirectoryName != nullptr) {
            const std::u16string_view name(lpDirectoryName);
            // A drive name is resolved through the drives file; any other path is used as a Linux
            // path.
            if (win32::drives::DriveLetterOf(name) != 0) {
                auto drives = win32::drives::LoadDrives();
                if (!drives.ok()) {
                    return win32::Finish(drives.error);
                }
                const Drive* drive = FindDrive(drives.value, name);
                if (drive == nullptr) {
                    return win32::Finish(ERROR_PATH_NOT_FOUND);
                }
                folder = drive->folder;
                missing = ERROR_NOT_READY;  // the drive exists, its medium does not
            } else {
                std::u16string path(name);
                // Backslashes become '/', so "data\\logs" is measured as "data/logs".
                std::replace(path.begin(), path.end(), u'\\', u'/');
                folder = win32::Utf16ToUtf8Lossy(path);
            }
        }
        struct statvfs fs {};
        if (win32::RetryOnEintr([&] { return ::statvfs(folder.c_str(), &fs); }) != 0) {
            const DWORD error = win32::Win32ErrorFromErrno(errno);
            return win32::Finish(
                error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? missing : error);
        }
        // f_frsize is the unit the block counts use; f_bsize stands in when it is 0.
        const ULONGLONG unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
        if (lpFreeBytesAvailableToCaller != nullptr) {
            lpFreeBytesAvailableToCaller->QuadPart = fs.f_bavail * unit;
        }
        if (lpTotalNumberOfBytes != nullptr) {
            lpTotalNumberOfBytes->QuadPart = fs.f_blocks * unit;
        }
        if (lpTotalNumberOfFreeBytes != nullptr) {
            lpTotalNumberOfFreeBytes->QuadPart = fs.f_bfree * unit;
        }
        return win32::Finish(ERROR_SUCCESS);
    });
}

/*
 * Resolves Windows known-folder IDs and CSIDL numbers to folders in the emulated machine tree. It
 * can also create those folders and hand out their paths as UTF-16 through the shell exports. Both
 * lookups scan one table, and each match goes through Resolve, which puts per-user entries under
 * Users/<name of the effective user> and can create the whole chain. The temp folder is shared and
 * sticky for everyone, while root gets its own 0700 folder, which must turn out to be a root-owned
 * real folder before its path is returned.
 */
#include "knownfolders/KnownFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "knownfolders.h"
#include "objbase.h"
#include "shlobj.h"

#include "base/ExportGuard.h"
#include "file/Files.h"
#include "file/Paths.h"
#include "machine/MachineRoot.h"

namespace win32 {

std::string UserName() {
    // 4096 bytes is the scratch space getpwuid_r uses for the entry's strings.
    std::vector<char> buffer(4096);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    // With no passwd entry or an empty name, the effective uid is used; uid 1000 gives "user1000".
    return "user" + std::to_string(::geteuid());
}

HRESULT HandOutPath(const std::string& path, PWSTR* out) {
    auto wide = Utf8ToUtf16(path);
    if (!wide.ok()) {
        return HRESULT_FROM_WIN32(wide.error);
    }
    // The byte count includes the terminator, which c_str() provides, so the copy below is
    // NUL-terminated.
    const size_t bytes = (wide.value.size() + 1) * sizeof(char16_t);
    // The memory comes from CoTaskMemAlloc, so the caller frees it with CoTaskMemFree, as with
    // SHGetKnownFolderPath. *out is left untouched on failure.
    auto* copy = static_cast<char16_t*>(CoTaskMemAlloc(bytes));
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(copy, wide.value.c_str(), bytes);
    *out = copy;
    return S_OK;
}

namespace {

constexpr mode_t kRootTempMode = 0700;

// An entry with a null id can be found only by its CSIDL, and an entry with csidl -1 only by its
// GUID.
struct FolderEntry {
    const GUID* id;
    int csidl;  // -1: no CSIDL number
    const char* relative;
    bool perUser;  // below Users/<user name>
};

// Several entries share a relative path. For example, ProgramFiles and ProgramFilesX64 both map to
// "Program Files", and CSIDL_DESKTOP and CSIDL_DESKTOPDIRECTORY both map to "Desktop". Each lookup
// takes the first match in this order.
const FolderEntry kFolders[] = {
    {&FOLDERID_Windows, CSIDL_WINDOWS, "Windows", false},
    {&FOLDERID_System, CSIDL_SYSTEM, "Windows/System32", false},
    {&FOLDERID_SystemX86, CSIDL_SYSTEMX86, "Windows/SysWOW64", false},
    {&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA, "ProgramData", false},
    {&FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES, "Program Files", false},
    {&FOLDERID_ProgramFilesX64, -1, "Program Files", false},
    {&FOLDERID_ProgramFilesX86, CSIDL_PROGRAM_FILESX86, "Program Files (x86)", false},
    {&FOLDERID_ProgramFilesCommon, CSIDL_PROGRAM_FILES_COMMON, "Program Files/Common Files", false},
    {&FOLDERID_ProgramFilesCommonX64, -1, "Program Files/Common Files", false},
    {&FOLDERID_ProgramFilesCommonX86, CSIDL_PROGRAM_FILES_COMMONX86,
     "Program Files (x86)/Common Files", false},
    {&FOLDERID_Public, -1, "Users/Public", false},
    {nullptr, CSIDL_COMMON_DOCUMENTS, "Users/Public/Documents", false},
    {&FOLDERID_Profile, CSIDL_PROFILE, "", true},
    {&FOLDERID_Desktop, CSIDL_DESKTOPDIRECTORY, "Desktop", true},
    {nullptr, CSIDL_DESKTOP, "Desktop", true},
    {&FOLDERID_Documents, CSIDL_PERSONAL, "Documents", true},
    {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA, "AppData/Local", true},
    {&FOLDERID_LocalAppDataLow, -1, "AppData/LocalLow", true},
    {&FOLDERID_RoamingAppData, CSIDL_APPDATA, "AppData/Roaming", true},
};

Result<std::string> Resolve(const FolderEntry& entry, bool create) {
    std::string relative = entry.relative;
    if (entry.perUser) {
        // An empty relative path gives the profile itself. For example, Documents for user1000
        // becomes "Users/user1000/Documents", and Profile becomes "Users/user1000".
        relative = "Users/" + UserName() + (relative.empty() ? "" : "/" + relative);
    }
    auto path = MachinePath(relative);
    // If MachinePath fails, its error is returned and nothing is created.
    if (path.ok() && create) {
        const DWORD err = CreateFolderTree(path.value);
        if (err != ERROR_SUCCESS) {
            return Result<std::string>::Fail(err);
        }
    }
    return path;
}

Result<std::string> Fixed(const char* relative, bool create) {
    return Resolve(FolderEntry{nullptr, -1, relative, false}, create);
}

}  // namespace

DWORD CreateFolderTree(const std::string& path) {
    struct stat st {};
    // Anything already at the path ends the work. A folder counts as success, and a file or any
    // other non-folder gives ERROR_ALREADY_EXISTS.
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    }
    const std::string parent = ParentFolder(path);
    // Recursion stops at ".", at "/", or when ParentFolder no longer shortens the path, so a
    // relative or root path cannot loop forever.
    if (parent != path && parent != "." && parent != "/") {
        const DWORD err = CreateFolderTree(parent);
        if (err != ERROR_SUCCESS) {
            return err;
        }
    }
    // EEXIST is accepted in case another process creates the folder between the stat and the
    // mkdir.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        return ERROR_SUCCESS;
    }
    return Win32ErrorFromErrno(errno);
}

Result<std::string> KnownFolderPath(const GUID& id, bool create) {
    for (const FolderEntry& entry : kFolders) {
        // GUIDs are compared bytewise over the whole structure.
        if (entry.id != nullptr && std::memcmp(entry.id, &id, sizeof(GUID)) == 0) {
            return Resolve(entry, create);
        }
    }
    return Result<std::string>::Fail(ERROR_NOT_FOUND);
}

Result<std::string> CsidlFolderPath(int csidl, bool create) {
    for (const FolderEntry& entry : kFolders) {
        if (entry.csidl == csidl) {
            return Resolve(entry, create);
        }
    }
    return Result<std::string>::Fail(ERROR_NOT_FOUND);
}

Result<std::string> WindowsFolder(bool create) {
    return Fixed("Windows", create);
}

Result<std::string> SystemFolder(bool create) {
    return Fixed("Windows/System32", create);
}

Result<std::string> TempFolder(bool create) {
    // Every user of the machine writes in the shared folder, as in /tmp. Root makes it for them
    // but works in a folder of its own.
    const bool root = ::geteuid() == 0;
    // The shared folder is created and made 01777 even when the caller is root, so other users
    // find it ready; the sticky bit stops them from removing each other's files.
    auto shared = Fixed("Windows/Temp", create);
    if (shared.ok() && create) {
        ::chmod(shared.value.c_str(), 01777);
    }
    return root ? RootTempFolder(create) : shared;
}

Result<std::string> RootTempFolder(bool create) {
    // The path is resolved without creating it, because this folder needs its own mode and checks
    // rather than CreateFolderTree's 0755.
    auto path = Fixed("Windows/SystemTemp", false);
    if (!path.ok() || !create) {
        return path;
    }
    // Its parent, Windows, is root's and no other user may write it: what is at the name was
    // made by root; a link or a folder with another owner there is refused all the same.
    if (const DWORD error = CreateFolderTree(ParentFolder(path.value)); error != ERROR_SUCCESS) {
        return Result<std::string>::Fail(error);
    }
    // An existing entry is allowed here; the check that follows decides whether it is acceptable.
    if (::mkdir(path.value.c_str(), kRootTempMode) != 0 && errno != EEXIST) {
        return Result<std::string>::Fail(Win32ErrorFromErrno(errno));
    }
    // The open succeeds only if the path is a folder owned by uid 0 with mode 0700. Anything else
    // makes the whole call fail with the error from the check.
    auto fd = OpenCheckedFile(path.value, O_RDONLY,
                              FileCheck{.kind = FileCheck::Kind::Folder,
                                        .owner = 0,
                                        .refusedBits = 0,
                                        .mode = kRootTempMode,
                                        .create = false});
    if (!fd.ok()) {
        return Result<std::string>::Fail(fd.error);
    }
    ::close(fd.value);
    return path;
}

}  // namespace win32

namespace {

// These flags are accepted but change nothing: lookups are always the same, and only
// KF_FLAG_CREATE has an effect.
constexpr DWORD kLookupOnlyFlags = KF_FLAG_DONT_VERIFY | KF_FLAG_DONT_UNEXPAND | KF_FLAG_NO_ALIAS |
                                   KF_FLAG_DEFAULT_PATH | KF_FLAG_NOT_PARENT_RELATIVE |
                                   KF_FLAG_NO_APPCONTAINER_REDIRECTION | KF_FLAG_INIT;

HRESULT ToHResult(DWORD err) {
    // ERROR_NOT_FOUND, returned for a folder ID or CSIDL that isn't in the table, is reported as
    // E_INVALIDARG; other errors keep their Win32 code.
    return err == ERROR_NOT_FOUND ? E_INVALIDARG : HRESULT_FROM_WIN32(err);
}

}  // namespace

// Differences from Windows: see shlobj.h. A folder that does not exist is answered without
// KF_FLAG_CREATE too: every folder known here exists on an installed Windows.
WINBASEAPI HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken,
                                               PWSTR* ppszPath) {
    return win32::GuardExport<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
        if (ppszPath == nullptr) {
            return E_INVALIDARG;
        }
        *ppszPath = nullptr;
        // Another user's token cannot be served, and any flag outside the accepted set rejects the
        // call.
        if (hToken != nullptr || (dwFlags & ~(kLookupOnlyFlags | KF_FLAG_CREATE)) != 0) {
            return E_INVALIDARG;
        }
        auto path = win32::KnownFolderPath(rfid, (dwFlags & KF_FLAG_CREATE) != 0);
        if (!path.ok()) {
            return ToHResult(path.error);
        }
        return win32::HandOutPath(path.value, ppszPath);
    });
}

WINBASEAPI HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                           LPWSTR pszPath) {
    (void)hwnd;  // only the owner of interface the call never shows
    return win32::GuardExport<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
        if (pszPath == nullptr) {
            return E_INVALIDARG;
        }
        // The output is emptied before any check, so every failure after this point leaves an
        // empty string.
        pszPath[0] = u'\0';
        if (hToken != nullptr || (dwFlags != SHGFP_TYPE_CURRENT && dwFlags != SHGFP_TYPE_DEFAULT)) {
            return E_INVALIDARG;
        }
        // The flag bits, CSIDL_FLAG_CREATE among them, are masked off before the table lookup.
        // CSIDL_FLAG_CREATE alone decides whether the folder is created.
        auto path =
            win32::CsidlFolderPath(csidl & ~CSIDL_FLAG_MASK, (csidl & CSIDL_FLAG_CREATE) != 0);
        if (!path.ok()) {
            return ToHResult(path.error);
        }
        auto wide = win32::Utf8ToUtf16(path.value);
        if (!wide.ok()) {
            return HRESULT_FROM_WIN32(wide.error);
        }
        // A path of MAX_PATH characters or more is refused, because the terminator must also fit
        // in the caller's MAX_PATH buffer.
        if (wide.value.size() >= MAX_PATH) {
            return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        }
        win32::CopyOutWithTerminator(wide.value, pszPath, MAX_PATH);
        return S_OK;
    });
}

WINBASEAPI BOOL WINAPI IsUserAnAdmin(void) {
    // Admin means the effective uid is 0.
    return ::geteuid() == 0 ? TRUE : FALSE;
}

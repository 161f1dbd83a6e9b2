/*
 * Wraps each system, registry, trust and file-lock call the registrar makes in one virtual method
 * of RegistrarAPI, so a test can put a fake in its place. Methods return the system's own code or
 * a bool, and callers in RegistrarEntry decide what a failure means. No state is kept between
 * calls, and handles from createProcess and openLockFile belong to the caller, who passes them to
 * closeHandle.
 */
#include "programs/registrar/RegistrarAPI.h"

#include <shlobj.h>
#include <zelprotect.h>

#include <algorithm>

#include "foundation/OSInfo.h"
#include "foundation/registry/CRegKey.h"
#include "foundation/trust/ModuleTrust.h"
#include "framework/host/SecureDllSearch.h"

RegistrarAPI::~RegistrarAPI() = default;

bool RegistrarAPI::enableSecureDllSearch() {
    return Ostrand::enableSecureDllSearch();
}

HRESULT RegistrarAPI::getFolderPath(int csidl, std::u16string& path) {
    // `path` is left unchanged when the call fails, so a caller tests the HRESULT rather than the
    // string.
    WCHAR buffer[MAX_PATH] = {};
    const HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer);
    if (SUCCEEDED(hr)) {
        path = buffer;
    }
    return hr;
}

LONG RegistrarAPI::queryMachineString(const std::u16string& key, const std::u16string& name,
                                      std::u16string& value) {
    Ambertide::CRegKey regKey;
    const LONG opened = regKey.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ);
    if (opened != ERROR_SUCCESS) {
        return opened;
    }
    WCHAR buffer[MAX_PATH] = {};
    // `chars` goes in as the buffer's capacity in characters; `value` is assigned only when the
    // read succeeds.
    ULONG chars = MAX_PATH;
    const LONG read = regKey.QueryStringValue(name.c_str(), buffer, &chars);
    if (read == ERROR_SUCCESS) {
        value = buffer;
    }
    return read;
}

DWORD RegistrarAPI::getPlatform() {
    Ambertide::internal::OSInfoProxy<Ambertide::WinOSVersionAPI> os;
    return os.GetPlatform();
}

DWORD RegistrarAPI::isFileTrusted(const std::u16string& path) {
    return IsFileTrusted(path.c_str());
}

bool RegistrarAPI::isFileOwnerProtected(const std::u16string& path, std::u16string& unsafePart) {
    WCHAR part[MAX_PATH] = {};
    const bool protectedFile = ZelCheckFileOwnerProtected(path.c_str(), part, MAX_PATH) == TRUE;
    // The zeroed buffer makes `unsafePart` come back empty when the check wrote nothing into it.
    unsafePart = part;
    return protectedFile;
}

// `commandLine` is taken by value because CreateProcessW may write into the command-line buffer it
// is given.
bool RegistrarAPI::createProcess(std::u16string commandLine, PROCESS_INFORMATION& process) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                          &process) == TRUE;
}

DWORD RegistrarAPI::waitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForSingleObject(handle, milliseconds);
}

bool RegistrarAPI::getExitCodeProcess(HANDLE process, DWORD& exitCode) {
    return GetExitCodeProcess(process, &exitCode) == TRUE;
}

bool RegistrarAPI::closeHandle(HANDLE handle) {
    return CloseHandle(handle) == TRUE;
}

bool RegistrarAPI::deleteAtRestart(const std::u16string& path) {
    return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) == TRUE;
}

LONG RegistrarAPI::queryPendingRenames(std::u16string& list) {
    Ambertide::CRegKey key;
    const LONG opened = key.Open(HKEY_LOCAL_MACHINE,
                                 u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", KEY_READ);
    if (opened != ERROR_SUCCESS) {
        return opened;
    }
    // Two reads: the first, with no buffer, reports the size in `chars`; the second fills a string
    // of that size.
    ULONG chars = 0;
    LONG read = key.QueryMultiStringValue(u"PendingFileRenameOperations", nullptr, &chars);
    if (read != ERROR_SUCCESS) {
        return read;
    }
    std::u16string buffer(chars, u'\0');
    read = key.QueryMultiStringValue(u"PendingFileRenameOperations", buffer.data(), &chars);
    if (read == ERROR_SUCCESS) {
        // Trimmed to the length the second read reports, capped at the buffer's size; the NUL
        // separators inside are kept, as IsDeletionPending needs them.
        buffer.resize(std::min<size_t>(chars, buffer.size()));
        list = std::move(buffer);
    }
    return read;
}

DWORD RegistrarAPI::getModuleFileName(std::u16string& path) {
    WCHAR buffer[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // A length of MAX_PATH means the name was cut, so `path` is set only for 1 to MAX_PATH-1
    // characters; the length is returned either way, so callers also check `path`.
    if (length > 0 && length < MAX_PATH) {
        path.assign(buffer, length);
    }
    return length;
}

bool RegistrarAPI::createDirectory(const std::u16string& path) {
    if (CreateDirectoryW(path.c_str(), nullptr) == TRUE) {
        return true;
    }
    // A folder an earlier version made open to all is made no looser than a new one.
    return GetLastError() == ERROR_ALREADY_EXISTS && ZelTightenFolderAccess(path.c_str()) == TRUE;
}

HANDLE RegistrarAPI::openLockFile(const std::u16string& path) {
    return ZelOpenOwnerOnlyFile(path.c_str());
}

DWORD RegistrarAPI::tryLockFileExclusive(HANDLE file) {
    OVERLAPPED whole{};
    // The zeroed OVERLAPPED gives offset 0, and 0xFFFFFFFF in both length halves covers every byte
    // the file could hold; FAIL_IMMEDIATELY makes a held lock return ERROR_LOCK_VIOLATION at once,
    // leaving the retry loop to the caller.
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFFu,
                   0xFFFFFFFFu, &whole)) {
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

// The registrar's seam to the system: one call per operation, so that its steps can run against
// a fake in tests.
#pragma once

#include <string>

#include <windows.h>

class RegistrarAPI {
public:
    virtual ~RegistrarAPI();
    // enableSecureDllSearch.
    virtual bool enableSecureDllSearch();
    // SHGetFolderPathW (current path) of a CSIDL folder.
    virtual HRESULT getFolderPath(int csidl, std::u16string& path);
    // A string value of an HKEY_LOCAL_MACHINE key opened for reading through CRegKey (at most
    // MAX_PATH characters).
    virtual LONG queryMachineString(const std::u16string& key, const std::u16string& name,
                                    std::u16string& value);
    // The OS probe's platform (kPlatformX64 on a 64-bit system).
    virtual DWORD getPlatform();
    // IsFileTrusted: 0 when the file's signature is valid and trusted.
    virtual DWORD isFileTrusted(const std::u16string& path);
    // ZelCheckFileOwnerProtected: only root can have written the file or changed any folder
    // above it; else false, with the file or folder another user could change in `unsafePart`
    // (empty when the check itself failed).
    virtual bool isFileOwnerProtected(const std::u16string& path, std::u16string& unsafePart);
    // CreateProcessW without an application name, handles not inherited, CREATE_NO_WINDOW.
    virtual bool createProcess(std::u16string commandLine, PROCESS_INFORMATION& process);
    virtual DWORD waitForSingleObject(HANDLE handle, DWORD milliseconds);
    virtual bool getExitCodeProcess(HANDLE process, DWORD& exitCode);
    virtual bool closeHandle(HANDLE handle);
    // MoveFileExW(path, null, MOVEFILE_DELAY_UNTIL_REBOOT).
    virtual bool deleteAtRestart(const std::u16string& path);
    // The REG_MULTI_SZ value "PendingFileRenameOperations" of the Session Manager's key
    // (HKEY_LOCAL_MACHINE, SYSTEM, CurrentControlSet, Control) as stored, read through CRegKey;
    // ERROR_FILE_NOT_FOUND when nothing is pending.
    virtual LONG queryPendingRenames(std::u16string& list);
    // GetModuleFileNameW of the process (at most MAX_PATH characters).
    virtual DWORD getModuleFileName(std::u16string& path);
    // CreateDirectoryW; true also when the folder is there already and is made no looser than
    // a new one (ZelTightenFolderAccess).
    virtual bool createDirectory(const std::u16string& path);
    // ZelOpenOwnerOnlyFile: a lock file of this process's user alone, made afresh when anything
    // else is at the path.
    virtual HANDLE openLockFile(const std::u16string& path);
    // LockFileEx with LOCKFILE_FAIL_IMMEDIATELY: an exclusive lock of the whole file, without
    // waiting. ERROR_SUCCESS, ERROR_LOCK_VIOLATION while another holds it, or the error.
    virtual DWORD tryLockFileExclusive(HANDLE file);
};

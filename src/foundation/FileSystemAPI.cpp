/*
 * Implements the file-system seam by passing each virtual operation to its wide-character Win32 or
 * Zel call and returning that result unchanged. FlushFile is the one exception: it opens a handle
 * itself, flushes it and closes it again.
 */
#include "foundation/FileSystemAPI.h"

#include <fileapi.h>
#include <handleapi.h>
#include <shlwapi.h>
#include <winbase.h>
#include <zelprotect.h>

#include "foundation/FileSystemFunctions.h"

namespace Messaging {

FileSystemAPI::~FileSystemAPI() = default;

DWORD FileSystemAPI::GetTempPath(DWORD bufferLength, LPWSTR buffer) {
    return GetTempPathW(bufferLength, buffer);
}

UINT FileSystemAPI::GetTempFileName(LPCWSTR folder, LPCWSTR prefix, UINT unique,
                                    LPWSTR nameBuffer) {
    return GetTempFileNameW(folder, prefix, unique, nameBuffer);
}

BOOL FileSystemAPI::PathFileExists(LPCWSTR path) {
    return PathFileExistsW(path);
}

BOOL FileSystemAPI::CopyFile(LPCWSTR source, LPCWSTR target, BOOL failIfExists) {
    return CopyFileW(source, target, failIfExists);
}

BOOL FileSystemAPI::CreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES securityAttributes) {
    return CreateDirectoryW(path, securityAttributes);
}

BOOL FileSystemAPI::MoveFileEx(LPCWSTR existing, LPCWSTR target, DWORD flags) {
    return MoveFileExW(existing, target, flags);
}

BOOL FileSystemAPI::FlushFile(LPCWSTR path) {
    HANDLE file = ZelOpenCheckedFile(path, GENERIC_WRITE);
    // When the checked open refuses the path (not the caller's own regular file) or fails, FALSE
    // comes back with the open's last error still in place.
    if (file == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const BOOL flushed = FlushFileBuffers(file);
    // The flush's error is saved before CloseHandle and restored after it, because closing the
    // handle can overwrite the last error, and callers read it to learn why the flush failed.
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return flushed;
}

DWORD FileSystemAPI::CheckOwnFile(LPCWSTR path) {
    // The free function opens the path for reading only and closes it at once, so nothing at the
    // path is changed.
    return Ambertide::CheckOwnFile(path);
}

BOOL FileSystemAPI::GetDiskFreeSpaceEx(LPCWSTR folder, PULARGE_INTEGER freeToCaller,
                                       PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
    return GetDiskFreeSpaceExW(folder, freeToCaller, total, totalFree);
}

BOOL FileSystemAPI::SetOwnerOnlyAccess(LPCWSTR path) {
    return ZelSetOwnerOnlyAccess(path);
}

BOOL FileSystemAPI::TightenFolderAccess(LPCWSTR path) {
    return ZelTightenFolderAccess(path);
}

}  // namespace Messaging

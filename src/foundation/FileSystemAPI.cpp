#include "foundation/FileSystemAPI.h"

#include <shlwapi.h>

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

}  // namespace Messaging

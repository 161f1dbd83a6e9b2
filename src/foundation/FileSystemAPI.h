// The file-system seam of the content vault and the messaging utilities: one Windows call per
// virtual operation, arguments passed through and the result returned unchanged, so the file
// logic above it can run against a fake.
#pragma once

#include <windows.h>

namespace Messaging {

class FileSystemAPI {
public:
    virtual ~FileSystemAPI();
    virtual DWORD GetTempPath(DWORD bufferLength, LPWSTR buffer);
    // nameBuffer holds MAX_PATH characters; with unique 0 the file is created.
    virtual UINT GetTempFileName(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR nameBuffer);
    virtual BOOL PathFileExists(LPCWSTR path);
    virtual BOOL CopyFile(LPCWSTR source, LPCWSTR target, BOOL failIfExists);
    // Zero on failure, also when the folder exists.
    virtual BOOL CreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES securityAttributes);
    virtual BOOL MoveFileEx(LPCWSTR existing, LPCWSTR target, DWORD flags);
    // Writes what the system holds of the file to the disk (FlushFileBuffers on a handle opened
    // for writing, through ZelOpenCheckedFile: only the caller's own regular file); the last
    // error tells why it failed.
    virtual BOOL FlushFile(LPCWSTR path);
    // 0 when the path holds the caller's own regular file that no other user may write, else why
    // not (Ambertide::CheckOwnFile); what is there is left as it is.
    virtual DWORD CheckOwnFile(LPCWSTR path);
    virtual BOOL GetDiskFreeSpaceEx(LPCWSTR folder, PULARGE_INTEGER freeToCaller,
                                    PULARGE_INTEGER total, PULARGE_INTEGER totalFree);
    // Gives the file (or folder) to its owner alone (ZelSetOwnerOnlyAccess).
    virtual BOOL SetOwnerOnlyAccess(LPCWSTR path);
    // Makes an existing folder no looser than a new one (ZelTightenFolderAccess).
    virtual BOOL TightenFolderAccess(LPCWSTR path);
};

}  // namespace Messaging

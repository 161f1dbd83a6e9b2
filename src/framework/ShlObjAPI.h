// The known-folder seam: one virtual operation per Win32 call, so the path-token expander can
// run against a test double.
#pragma once

#include <windows.h>

namespace Ostrand {

class ShlObjAPI {
public:
    virtual ~ShlObjAPI();
    // SHGetKnownFolderPath: the folder's path in *path (free it with CoTaskMemFree).
    virtual HRESULT SHGetKnownFolderPath(REFGUID folderId, DWORD flags, HANDLE token, PWSTR* path);
};

}  // namespace Ostrand

// The known-folder seam of the foundation library: one shell call per virtual operation, so
// code that needs a known folder can run against a fake.
#pragma once

#include <shlobj.h>
#include <windows.h>

namespace Ambertide {

class ShlObjAPI {
public:
    virtual ~ShlObjAPI();
    // SHGetKnownFolderPath as it is; the caller frees the path with CoTaskMemFree.
    virtual HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token,
                                         PWSTR* path);
};

}  // namespace Ambertide

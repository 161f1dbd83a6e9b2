#include "ZelCommon/ShlObjAPI.h"

#if __has_include("shlobj.h")
#include "shlobj.h"
#define ZEL_HAVE_KNOWN_FOLDERS 1
#endif

namespace Ostrand {

ShlObjAPI::~ShlObjAPI() = default;

HRESULT ShlObjAPI::SHGetKnownFolderPath(REFGUID folderId, DWORD flags, HANDLE token, PWSTR* path) {
#ifdef ZEL_HAVE_KNOWN_FOLDERS
    return ::SHGetKnownFolderPath(folderId, flags, token, path);
#else
    // The known-folder area of the Windows layer is not part of this build.
    (void)folderId;
    (void)flags;
    (void)token;
    if (path != nullptr) {
        *path = nullptr;
    }
    return E_NOTIMPL;
#endif
}

}  // namespace Ostrand

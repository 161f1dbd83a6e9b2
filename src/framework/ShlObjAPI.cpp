/*
 * Forwards the known-folder lookup unchanged to the Win32 shell function, so tests can override
 * it.
 */
#include "framework/ShlObjAPI.h"

#include "shlobj.h"

namespace Ostrand {

ShlObjAPI::~ShlObjAPI() = default;

HRESULT ShlObjAPI::SHGetKnownFolderPath(REFGUID folderId, DWORD flags, HANDLE token, PWSTR* path) {
    return ::SHGetKnownFolderPath(folderId, flags, token, path);
}

}  // namespace Ostrand

/*
 * Forwards ShlObjAPI's one virtual known-folder query unchanged to the shell's
 * SHGetKnownFolderPath, so derived fakes can replace it.
 */
#include "foundation/ShlObjAPI.h"

namespace Ambertide {

ShlObjAPI::~ShlObjAPI() = default;

HRESULT ShlObjAPI::SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token,
                                        PWSTR* path) {
    return ::SHGetKnownFolderPath(folderId, flags, token, path);
}

}  // namespace Ambertide

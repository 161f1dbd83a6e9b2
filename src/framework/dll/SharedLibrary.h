// One library of the module-host platform brought into the process, with its four entry points.
// Construction finds the file along the description's search folders (tokens replaced first),
// refuses a version on the platform's block list, loads the file through the trust check and
// binds CreateObject, ReleaseObject, GetVersionStr and GetVersionNum; any failure throws
// ModuleException and leaves nothing loaded. Destruction frees the library.
//
// Block list: HKLM "SOFTWARE\Quillon\Keelbase\List\<file name in lower case>" holds one string
// value per blocked version, named and valued with the version text ("FileVersion" of the file's
// version record). The platform's own libraries are never checked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "foundation/FileVersionInfo.h"
#include "foundation/registry/CRegKey.h"
#include "framework/ModuleStatus.h"
#include "framework/PathHelpers.h"
#include "framework/PathSearch.h"
#include "framework/dll/DllLoader.h"
#include "framework/dll/LibraryInfo.h"

namespace Ostrand {

class SharedLibrary {
public:
    // Untyped entry points; callers cast CreateObject to the platform's signature.
    struct Functions {
        FARPROC createObject = nullptr;
        FARPROC releaseObject = nullptr;
        FARPROC getVersionStr = nullptr;
        FARPROC getVersionNum = nullptr;
    };

    // Empty loader, replacer and path search are replaced by default ones. Empty version
    // information and block-list key make the block test create its own on each run.
    explicit SharedLibrary(const LibraryInfo& library, std::shared_ptr<DllLoader> loader = nullptr,
                           std::shared_ptr<PathHelpers> replacer = nullptr,
                           std::shared_ptr<PathSearch> pathSearch = nullptr,
                           std::shared_ptr<Ambertide::FileVersionInfo> versionInfo = nullptr,
                           std::shared_ptr<Ambertide::CRegKey> blockListKey = nullptr);
    virtual ~SharedLibrary();

    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Valid while this object lives.
    virtual const Functions* getFunctions();
    // Another export of the library, valid while this object lives; null (not logged) when the
    // library has none of that name.
    virtual FARPROC getOptionalFunction(const char* name);

    // The search folders after token replacement.
    const std::vector<std::u16string>& searchPaths() const { return searchPaths_; }

private:
    ModuleStatus loadLibrary();
    ModuleStatus importFunctions();
    ModuleStatus unloadLibrary();
    bool isBlocked(const std::u16string& folder, const std::u16string& fileName);

    std::u16string name_;
    std::vector<std::u16string> searchPaths_;
    std::shared_ptr<DllLoader> loader_;
    std::shared_ptr<PathHelpers> replacer_;
    std::shared_ptr<PathSearch> pathSearch_;
    std::shared_ptr<Ambertide::CRegKey> blockListKey_;
    std::shared_ptr<Ambertide::FileVersionInfo> versionInfo_;
    HMODULE module_ = nullptr;
    Functions functions_;
};

}  // namespace Ostrand

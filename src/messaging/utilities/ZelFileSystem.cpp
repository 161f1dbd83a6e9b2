/*
 * Builds product folders from the install directory the registry reports, creating them through
 * the file-system wrapper, and builds temp-file and cache-file paths under them. Both
 * collaborators can be injected; a null one is replaced by a default. CreateTempFile reaches its
 * folder through the virtual GetZelTempPath, so an override of that method changes where temp
 * files go.
 */
#include "messaging/utilities/ZelFileSystem.h"

#include "diagnostics/ETWLogging.h"

namespace Messaging::Utilities {
namespace {
using ETWLogging::LevelError;
}  // namespace

ZelFileSystem::ZelFileSystem(std::shared_ptr<Messaging::FileSystemAPI> fileSystem,
                             std::shared_ptr<ZelRegistry> registry)
    : fileSystem_(fileSystem ? std::move(fileSystem)
                             : std::make_shared<Messaging::FileSystemAPI>()),
      registry_(registry ? std::move(registry) : std::make_shared<ZelRegistry>()) {}

// For example, with install folder <install> and name "Cache", the result is <install>\Cache.
std::u16string ZelFileSystem::ProductFolder(const char16_t* name, const char16_t* function) {
    const std::u16string installDir = registry_->GetInstallDir();
    if (installDir.empty()) {
        ZEL_LOG(LevelError, function, u"Failed to get the zel install directory");
        return {};
    }
    std::u16string folder = installDir + u"\\" + name;
    // A folder that exists already makes this fail; the caller finds out when it uses the path.
    fileSystem_->CreateDirectory(folder.c_str(), nullptr);
    return folder;
}

std::u16string ZelFileSystem::CreateTempFile() {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::ZelFileSystem::CreateTempFile";
    const std::u16string folder = GetZelTempPath();
    if (folder.empty()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get the zel temp directory");
        return {};
    }
    char16_t name[MAX_PATH] = {};
    // The call passes prefix "zel" and unique number 0. name, sized at MAX_PATH units, receives
    // the full path, and a return of 0 marks failure.
    if (fileSystem_->GetTempFileName(folder.c_str(), u"zel", 0, name) == 0) {
        ZEL_LOG(LevelError, kFunction, u"GetTempFileName failed error %d",
                static_cast<int>(GetLastError()));
        return {};
    }
    return std::u16string(name);
}

std::u16string ZelFileSystem::GetCacheFilePath(const std::u16string& applicationId) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::ZelFileSystem::GetCacheFilePath";
    // The id is checked before the folder is touched, so a refused id never creates a Cache
    // folder.
    if (!IsValidApplicationId(applicationId)) {
        ZEL_LOG(LevelError, kFunction, u"Refused application id %s: not a usable file name.",
                applicationId);
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    const std::u16string folder = ProductFolder(u"Cache", kFunction);
    if (folder.empty()) {
        // Both failures set the same last error, so the code alone does not tell a bad id from an
        // unknown install folder; the log does.
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    // For example, id "app1" gives <install>\Cache\app1.db.
    return folder + u"\\" + applicationId + u".db";
}

std::u16string ZelFileSystem::GetZelTempPath() {
    return ProductFolder(u"Temp", u"Messaging::Utilities::ZelFileSystem::GetZelTempPath");
}

}  // namespace Messaging::Utilities

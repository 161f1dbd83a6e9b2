// The product's file locations: a new temporary file in the product's Temp folder, and the
// path of an application's vault file in the Cache folder. Both folders sit in the install
// folder and are created on demand.
#pragma once

#include <memory>
#include <string>

#include "foundation/FileSystemAPI.h"
#include "messaging/utilities/ZelRegistry.h"

namespace Messaging::Utilities {

class ZelFileSystem {
public:
    // Empty collaborators are replaced by new default ones.
    explicit ZelFileSystem(std::shared_ptr<Messaging::FileSystemAPI> fileSystem = nullptr,
                           std::shared_ptr<ZelRegistry> registry = nullptr);
    virtual ~ZelFileSystem() = default;

    // The full path of a new empty file named "zel…" in the Temp folder; empty (logged) when
    // the folder is unknown or the file cannot be made.
    virtual std::u16string CreateTempFile();
    // install folder\Cache\<application id>.db, the Cache folder created when missing. Empty,
    // with the last error 87, when the install folder is unknown or the id is not usable as a
    // file name (IsValidApplicationId): the caller then has no path to open.
    virtual std::u16string GetCacheFilePath(const std::u16string& applicationId);
    // install folder\Temp, created when missing; empty (logged) when the install folder is
    // unknown.
    virtual std::u16string GetZelTempPath();

private:
    // The install folder plus "\" and the name, created when missing (an existing folder is no
    // error); empty when the install folder is unknown.
    std::u16string ProductFolder(const char16_t* name, const char16_t* function);

    std::shared_ptr<Messaging::FileSystemAPI> fileSystem_;
    std::shared_ptr<ZelRegistry> registry_;
};

}  // namespace Messaging::Utilities

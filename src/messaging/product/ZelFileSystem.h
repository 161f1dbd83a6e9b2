// The product's file locations: a new temporary file in the product's Temp folder, and the
// path of an application's vault file in the Cache folder. Both folders sit in the install
// folder and are created on demand.
//
// An application has one vault file, named after its id lower-cased as its hive name is (the
// file system tells letter case apart, hive names and the registry do not). A file installed
// under another letter case is still found, so that it is replaced rather than joined by a
// second one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/FileSystemAPI.h"
#include "messaging/product/ZelRegistry.h"

namespace Messaging::Utilities {

// The vault file name of an application: its id with ASCII letters lower-cased, and ".db".
std::u16string CanonicalVaultFileName(const std::u16string& applicationId);

// The vault files of one application in the Cache folder, whatever their letter case.
struct VaultFiles {
    std::u16string name;                 // the hive name: the file name before ".db", lower-cased
    std::u16string serving;              // the file that serves the application
    std::vector<std::u16string> others;  // the same name in other letter case: never used
};

// The folder's "*.db" files (full paths), one entry per hive name in the order of the names. The
// file that serves is the one written last (it holds the last install); of files written at the
// same moment, the one with the canonical name, else the lowest name.
std::vector<VaultFiles> ListVaultFiles(const std::u16string& folder);

class ZelFileSystem {
public:
    // Empty collaborators are replaced by new default ones.
    explicit ZelFileSystem(std::shared_ptr<Messaging::FileSystemAPI> fileSystem = nullptr,
                           std::shared_ptr<ZelRegistry> registry = nullptr);
    virtual ~ZelFileSystem() = default;

    // The full path of a new empty file named "zel…" in the Temp folder, its owner's alone; empty
    // (logged) when the folder is unknown or the file cannot be made so.
    virtual std::u16string CreateTempFile();
    // The application's vault file in install folder\Cache (created when missing): the installed
    // one whatever its letter case (ListVaultFiles), else the canonical name. Empty, with the
    // last error 87, when the install folder is unknown or the id is not usable as a file name
    // (IsValidApplicationId): the caller then has no path to open.
    virtual std::u16string GetCacheFilePath(const std::u16string& applicationId);
    // install folder\Temp, created when missing and kept its owner's alone; empty (logged) when
    // the install folder is unknown.
    virtual std::u16string GetZelTempPath();
    // The bytes this process may still write on the volume that holds the path (a file or a
    // folder); false when the system cannot tell.
    virtual bool GetFreeSpace(const std::u16string& path, ULONGLONG& bytes);

private:
    // The install folder plus "\" and the name, created when missing (an existing folder is no
    // error); empty when the install folder is unknown.
    std::u16string ProductFolder(const char16_t* name, const char16_t* function);

    std::shared_ptr<Messaging::FileSystemAPI> fileSystem_;
    std::shared_ptr<ZelRegistry> registry_;
};

}  // namespace Messaging::Utilities

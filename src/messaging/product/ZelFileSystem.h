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

// A file at a vault file's name that is not the caller's own: never opened as a vault, never
// moved, changed or removed.
struct RefusedVaultFile {
    std::u16string path;
    DWORD reason = 0;  // Ambertide::CheckOwnFile's code (Ambertide::OwnFileRefusal words it)
};

// The vault files of one application in the Cache folder, whatever their letter case.
struct VaultFiles {
    std::u16string name;  // the hive name: the file name before ".db", lower-cased
    // The caller's own regular files (that no other user may write) at such names, last written
    // first; of files written at the same moment, the canonical name first, then the lowest.
    std::vector<std::u16string> candidates;
    // Whatever else is at such names (a link, a pipe, another user's file …), as found.
    std::vector<RefusedVaultFile> refused;
};

// Logs that a file at a vault file's name is not the caller's own (why, by the refusal's code) and
// is left where it is.
void ReportForeignVaultFile(const char16_t* function, const std::u16string& path, DWORD reason);

// The folder's "*.db" entries (full paths), one entry per hive name in the order of the names.
// Each is opened without following a link or blocking and checked (Ambertide::CheckOwnFile).
std::vector<VaultFiles> ListVaultFiles(const std::u16string& folder);

// The file that serves an application: its candidate with the canonical name, else its last
// written one; empty when it has none.
std::u16string ServingVaultFile(const VaultFiles& files);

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
    // one whatever its letter case (ServingVaultFile), else the canonical name (which may hold a
    // file that is not the caller's: whoever writes there checks). Empty, with the last error 87,
    // when the install folder is unknown or cannot be made the caller's alone, or the id is not
    // usable as a file name (IsValidApplicationId): the caller then has no path to open.
    virtual std::u16string GetCacheFilePath(const std::u16string& applicationId);
    // install folder\Temp, created when missing and kept its owner's alone; empty (logged) when
    // the install folder is unknown or the folder is not the caller's (it cannot be made so).
    virtual std::u16string GetZelTempPath();
    // The bytes this process may still write on the volume that holds the path (a file or a
    // folder); false when the system cannot tell.
    virtual bool GetFreeSpace(const std::u16string& path, ULONGLONG& bytes);

private:
    // The install folder plus "\" and the name, created when missing; an existing folder is made
    // no looser than a new one. Empty (logged) when the install folder is unknown or an existing
    // folder is not the caller's own (a link, another user's folder): others could change what
    // it holds.
    std::u16string ProductFolder(const char16_t* name, const char16_t* function);

    std::shared_ptr<Messaging::FileSystemAPI> fileSystem_;
    std::shared_ptr<ZelRegistry> registry_;
};

}  // namespace Messaging::Utilities

// Swaps a prepared vault file in as one application's vault and records its version, so that a
// crash at any moment leaves the registry naming the installed file's version (see
// modules/vault/store/VaultReplacement.h for the steps and their recovery).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "foundation/FileSystemAPI.h"
#include "messaging/product/ZelFileSystem.h"
#include "messaging/product/ZelRegistry.h"

namespace Messaging {

// BackupCacheFile's answer when no vault is installed.
inline constexpr DWORD kErrorNoInstalledVault = 7;

// Called after each named step of an update ("unpacked", "new-written", "pending-recorded",
// "renamed", "lastsync-recorded"); does nothing unless a test stops the process there.
using UpdateStepHook = std::function<void(const char* step)>;

class ZelCacheUpdater {
public:
    // version: the version ReplaceCacheFile installs (the digest's lastsync). Every value the
    // replacement records ("pendingsync", "lastsync") goes through registry (an empty one: the
    // product's default).
    ZelCacheUpdater(std::shared_ptr<Utilities::ZelFileSystem> fileSystem,
                    std::shared_ptr<Utilities::ZelRegistry> registry, std::u16string applicationId,
                    std::shared_ptr<FileSystemAPI> fileSystemApi, std::u16string version = {},
                    UpdateStepHook stepHook = {});
    virtual ~ZelCacheUpdater() = default;

    // 0 with the path of a copy of the installed vault in the Temp folder; 7 when none is
    // installed; the refusal's code when what is at the vault's name is not this process's own
    // regular file (Ambertide::CheckOwnFile; reported, left, never opened); else the copy's error
    // (the path then empty).
    virtual DWORD BackupCacheFile(std::u16string& backupPath);
    // Installs the file over the vault: moved to "<vault>.new" (copied from another volume) and
    // flushed, "pendingsync" recorded, renamed over the vault with write-through; the caller
    // gives the file up (it may be gone from its path, whatever the result). 0, 87 for an empty
    // path or no version to record, the refusal's code when "<vault>.new" or the vault's name
    // holds something that is not this process's own regular file (reported and left; nothing
    // installed), else the failing step's error (what a failed step left is undone).
    virtual DWORD ReplaceCacheFile(const std::u16string& path);
    // Puts a backup taken by BackupCacheFile back over the vault, the same way (the backup is
    // used up), and records its version (an empty version: "lastsync" is removed, as it was
    // missing before). 0, 87 for an empty path, else the failing step's error.
    virtual DWORD RestoreCacheFile(const std::u16string& backupPath, const std::u16string& version);
    // "lastsync" takes the version and "pendingsync" goes: 0, 87 for an empty text, else the
    // registry's error.
    virtual DWORD RegisterCacheVersion(const std::u16string& version);
    // Finishes or undoes a replacement of this application a crash interrupted.
    virtual DWORD RecoverInterruptedReplacement();

private:
    void Step(const char* name) const;
    // Moves (or copies) the file beside the vault, records the version as pending (when there
    // is one) and renames it over the vault; what a failed step left is undone.
    DWORD Install(const std::u16string& path, const std::u16string& version);

    std::shared_ptr<Utilities::ZelFileSystem> fileSystem_;
    std::shared_ptr<Utilities::ZelRegistry> registry_;
    std::u16string applicationId_;
    std::shared_ptr<FileSystemAPI> fileSystemApi_;
    std::u16string version_;
    UpdateStepHook stepHook_;
};

}  // namespace Messaging

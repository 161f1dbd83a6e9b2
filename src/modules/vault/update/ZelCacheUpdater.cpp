#include "modules/vault/update/ZelCacheUpdater.h"

#include <winbase.h>

#include "diagnostics/ETWLogging.h"
#include "modules/vault/store/VaultReplacement.h"

namespace Messaging {

ZelCacheUpdater::ZelCacheUpdater(std::shared_ptr<Utilities::ZelFileSystem> fileSystem,
                                 std::shared_ptr<Utilities::ZelRegistry> registry,
                                 std::u16string applicationId,
                                 std::shared_ptr<FileSystemAPI> fileSystemApi,
                                 std::u16string version, UpdateStepHook stepHook)
    : fileSystem_(std::move(fileSystem)),
      registry_(std::move(registry)),
      applicationId_(std::move(applicationId)),
      fileSystemApi_(std::move(fileSystemApi)),
      version_(std::move(version)),
      stepHook_(std::move(stepHook)) {
    if (!registry_) {
        registry_ = std::make_shared<Utilities::ZelRegistry>();
    }
}

void ZelCacheUpdater::Step(const char* name) const {
    if (stepHook_) {
        stepHook_(name);
    }
}

DWORD ZelCacheUpdater::BackupCacheFile(std::u16string& backupPath) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheUpdater::BackupCacheFile";
    backupPath.clear();
    const std::u16string vaultPath = fileSystem_->GetCacheFilePath(applicationId_);
    const DWORD installed = vaultPath.empty() ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND)
                                              : fileSystemApi_->CheckOwnFile(vaultPath.c_str());
    if (installed == ERROR_FILE_NOT_FOUND || installed == ERROR_PATH_NOT_FOUND) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"There is no cache file exists, product upgrade case maybe");
        return kErrorNoInstalledVault;
    }
    // Only this process's own vault is copied: what else is at its name is never opened.
    if (installed != ERROR_SUCCESS) {
        Utilities::ReportForeignVaultFile(kFunction, vaultPath, installed);
        return installed;
    }
    backupPath = fileSystem_->CreateTempFile();
    // The copy keeps the installed file's mode, which a vault installed before may not have had
    // as its owner's alone.
    if (backupPath.empty() ||
        !fileSystemApi_->CopyFile(vaultPath.c_str(), backupPath.c_str(), FALSE) ||
        !fileSystemApi_->SetOwnerOnlyAccess(backupPath.c_str())) {
        const DWORD error = backupPath.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
        backupPath.clear();
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to copy file error %d", error);
        return error;
    }
    return ERROR_SUCCESS;
}

DWORD ZelCacheUpdater::ReplaceCacheFile(const std::u16string& path) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheUpdater::ReplaceCacheFile";
    if (path.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"The download cache file path is empty");
        return ERROR_INVALID_PARAMETER;
    }
    if (version_.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"No version to record for the new cache file");
        return ERROR_INVALID_PARAMETER;
    }
    return Install(path, version_);
}

DWORD ZelCacheUpdater::RestoreCacheFile(const std::u16string& backupPath,
                                        const std::u16string& version) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheUpdater::RestoreCacheFile";
    if (backupPath.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"No backup of the cache file to restore");
        return ERROR_INVALID_PARAMETER;
    }
    if (const DWORD error = Install(backupPath, version); error != ERROR_SUCCESS) {
        return error;
    }
    if (version.empty()) {
        return vault::DeleteLastSync(*registry_, applicationId_);
    }
    return RegisterCacheVersion(version);
}

DWORD ZelCacheUpdater::Install(const std::u16string& path, const std::u16string& version) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheUpdater::ReplaceCacheFile";
    const std::u16string vaultPath = fileSystem_->GetCacheFilePath(applicationId_);
    if (vaultPath.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to replace the cache file error %d",
                static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return ERROR_INVALID_PARAMETER;
    }
    const std::u16string newPath = vaultPath + vault::kNewFileSuffix;
    // Nothing but this process's own files is replaced or removed at either name: a copy an
    // earlier run left beside the vault goes; whatever else is there (another user's file, a
    // link, a pipe) stays, and the install is refused.
    for (const std::u16string* target : {&newPath, &vaultPath}) {
        const DWORD found = fileSystemApi_->CheckOwnFile(target->c_str());
        if (found != ERROR_SUCCESS && found != ERROR_FILE_NOT_FOUND &&
            found != ERROR_PATH_NOT_FOUND) {
            Utilities::ReportForeignVaultFile(kFunction, *target, found);
            return found;
        }
    }
    if (!DeleteFileW(newPath.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        const DWORD error = GetLastError();
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to replace the cache file error %d",
                error);
        return error;
    }
    // The prepared file is the caller's to give away: it is moved beside the vault rather than
    // written a second time (copied, then removed, only from another volume), never over
    // another file.
    // Whoever made the file and however it was made (a copy from another volume, a format
    // migration), the installed vault is its owner's alone: readers ask the module, never the
    // file.
    DWORD error = ERROR_SUCCESS;
    if (!fileSystemApi_->MoveFileEx(path.c_str(), newPath.c_str(), MOVEFILE_COPY_ALLOWED) ||
        !fileSystemApi_->SetOwnerOnlyAccess(newPath.c_str()) ||
        !fileSystemApi_->FlushFile(newPath.c_str())) {
        error = GetLastError();
    } else {
        Step("new-written");
        error = version.empty() ? ERROR_SUCCESS
                                : vault::WritePendingSync(*registry_, applicationId_, version);
        if (error == ERROR_SUCCESS) {
            Step("pending-recorded");
            if (!fileSystemApi_->MoveFileEx(newPath.c_str(), vaultPath.c_str(),
                                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                error = GetLastError();
            }
        }
    }
    if (error != ERROR_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to replace the cache file error %d",
                error);
        // What the failed step left is settled as after a crash: a copy not renamed goes with its
        // pending version; a rename that happened (its flush failed) keeps its version.
        vault::RecoverReplacement(*registry_, applicationId_, vaultPath);
        return error;
    }
    Step("renamed");
    return ERROR_SUCCESS;
}

DWORD ZelCacheUpdater::RegisterCacheVersion(const std::u16string& version) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheUpdater::RegisterCacheVersion";
    if (version.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to record the lastest db version in registry.");
        return ERROR_INVALID_PARAMETER;
    }
    if (const DWORD error = registry_->UpdateLastSync(applicationId_, version); error != 0) {
        return error;
    }
    Step("lastsync-recorded");
    // A pending value left behind names the version just recorded: recovery only confirms it.
    if (const DWORD error = vault::DeletePendingSync(*registry_, applicationId_); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to clear the pending vault version, error %d", error);
    }
    return ERROR_SUCCESS;
}

DWORD ZelCacheUpdater::RecoverInterruptedReplacement() {
    const std::u16string vaultPath = fileSystem_->GetCacheFilePath(applicationId_);
    if (vaultPath.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    return vault::RecoverReplacement(*registry_, applicationId_, vaultPath);
}

}  // namespace Messaging

#include "modules/vault/update/ZelCacheManager.h"

#include "diagnostics/exception/QnException.h"

#include <fileapi.h>
#include <handleapi.h>
#include <zelprotect.h>

#include <exception>
#include <future>

#include "diagnostics/exception/AutoCOMController.h"
#include "helpers/ZelHelper.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/FileSystemFunctions.h"
#include "foundation/HelperFunctions.h"
#include "foundation/text/LogExcerpt.h"
#include "foundation/com/UniqueHandle.h"
#include "messaging/text/TextConversions.h"
#include "modules/vault/store/KeyLookup.h"
#include "modules/vault/store/SqLiteRecordset.h"
#include "modules/vault/store/VaultReplacement.h"

namespace Messaging {

namespace {

constexpr char16_t kSource[] = u"ZelCacheManager";

// The pipeline's reports of failed steps.
template <typename... Args>
void Report(const char16_t* function, int line, const char16_t* format, const Args&... args) {
    LogException(kSource, function, line, u"12000008", u"Error", format, args...);
}

// Flushes the file on a thread of its own; an invalid future when no thread could start (the
// flush is then left to the install).
std::future<void> FlushInBackground(const std::u16string& path) {
    try {
        return std::async(std::launch::async, [path] { FileSystemAPI().FlushFile(path.c_str()); });
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// ---- dependencies ----

ZelCacheManagerDependencies::ZelCacheManagerDependencies(ZelCacheManagerParts parts_)
    : parts(std::move(parts_)) {
    if (!parts.clock) {
        parts.clock = Ambertide::SystemClock();
    }
}

DWORD ZelCacheManagerDependencies::Initialize(const std::u16string& text) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheManagerDependencies::Initialize";
    if (!ReadDigest(text, digest)) {
        Report(kFunction, __LINE__, u"Failed to parse the download parameter %s", text);
        return kErrorUnusableDigest;
    }
    auto registryApi = std::make_shared<Ostrand::QnRegAPI>();
    auto fileSystemApi = std::make_shared<FileSystemAPI>();
    auto agent = parts.makeAgent ? parts.makeAgent() : std::make_shared<ZelHttpAsyncAgent>();
    auto zlib = std::make_shared<ZlibWrapper>();
    registry = std::make_shared<Utilities::ZelRegistry>(registryApi);
    fileSystem = std::make_shared<Utilities::ZelFileSystem>(fileSystemApi, registry);
    downloader = std::make_shared<ZelCacheDownloader>(fileSystem, agent, zlib);
    updater = std::make_shared<ZelCacheUpdater>(fileSystem, registry, digest.app_id, fileSystemApi,
                                                digest.lastsync, parts.stepHook);
    database = std::make_shared<VessoryDatabase>();
    rules = std::make_shared<CMessageContentRules>(database);
    policy = parts.makePolicyManager ? parts.makePolicyManager(registryApi)
                                     : std::make_shared<PolicyManager>(registryApi);
    marl =
        parts.makeMarlClient ? parts.makeMarlClient() : std::make_shared<Ostrand::MarlClientAPI>();
    if (!parts.analytics) {
        parts.analytics = std::make_shared<AnalyticsWrapper>();
    }
    if (!parts.facade) {
        VessoryFacadParts facadeParts;
        facadeParts.clock = parts.clock;
        parts.facade = std::make_shared<CVessoryFacad>(std::move(facadeParts));
    }
    if (marl) {
        // The client is used on this thread's COM, which lasts only this call: GetContentRules
        // initialises it again for its own call. A failure is reported and tolerated.
        AutoCOMController com;
        const HRESULT hr = marl->Initialize();
        if (FAILED(hr)) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"CreateMarlClient() Marl Initialize failed.");
            parts.analytics->LogMarlFailed(
                u"MarlClientAPI Initialize failed on ZelCacheManagerDependencies::Initialize",
                u"Not available", Utilities::ToHexString(hr));
        }
        marl->Uninitialize();
    }
    if (!registry || !downloader || !database || !updater || !fileSystem || !rules || !marl ||
        !policy) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to initialize dependencies.");
        return kErrorUnusableDigest;
    }
    return ERROR_SUCCESS;
}

// ---- manager ----

ZelCacheManager::ZelCacheManager(std::shared_ptr<ZelCacheManagerDependencies> dependencies)
    : dependencies_(std::move(dependencies)) {}

std::shared_ptr<ZelCacheManager> ZelCacheManager::getZelCacheManager(const std::u16string& digest,
                                                                     ZelCacheManagerParts parts) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheManager::getZelCacheManager";
    if (digest.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Empty download data is passed");
        return nullptr;
    }
    try {
        auto dependencies = std::make_shared<ZelCacheManagerDependencies>(std::move(parts));
        if (dependencies->Initialize(digest) != ERROR_SUCCESS) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Failed to initialize cache manager dependencies");
            return nullptr;
        }
        return std::make_shared<ZelCacheManager>(std::move(dependencies));
    } catch (const std::exception&) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to initialize cache manager dependencies");
        return nullptr;
    }
}

DWORD ZelCacheManager::UpgradeVault() {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheManager::UpgradeVault";
    if (!dependencies_) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid dependency handler");
        return ERROR_SUCCESS;
    }
    auto& d = *dependencies_;
    const std::shared_ptr<Ambertide::Clock> clock = d.parts.clock;
    const ULONGLONG start = clock->TickCount();
    // A replacement a crash interrupted is settled before anything else happens.
    if (!d.digest.app_id.empty()) {
        d.updater->RecoverInterruptedReplacement();
    }
    std::u16string path;
    ULONGLONG unpackedSize = 0;
    bool versionInstalled = false;
    DWORD result = DownloadVault(path, versionInstalled);
    // Nothing unpacked in full is ever installed.
    if (result == ERROR_SUCCESS && !versionInstalled) {
        if (d.parts.stepHook) {
            d.parts.stepHook("unpacked");
        }
        // The install flushes the file to the disk; writing it out starts now, beside the key
        // derivation and the checks, so that little is left for that flush.
        std::future<void> written = FlushInBackground(path);
        ContentRulesMap rules;
        GetContentRules(rules);
        result = AddContentRules(path, rules);
        if (written.valid()) {
            written.wait();
        }
        if (result == ERROR_SUCCESS) {
            // The install moves the file away from this path.
            unpackedSize = GetFileSize(path);
            result = UpdateVault(path);
        }
    }
    // Attach again, whatever happened. A new file that cannot be attached is no install: the
    // previous vault is back in its place and the update fails with the attach error.
    // The version installed already is left as it is: its attach is reported where it fails.
    const DWORD attached = AttachAgain(result);
    if (result == ERROR_SUCCESS && !versionInstalled && attached != ERROR_SUCCESS &&
        attached != kErrorHiveAttached) {
        result = attached;
    }
    if (result != ERROR_SUCCESS) {
        outcome_ = UpgradeOutcome::Failed;
    } else if (versionInstalled) {
        outcome_ = UpgradeOutcome::VersionInstalled;
    } else {
        outcome_ = UpgradeOutcome::Installed;
        const ULONGLONG seconds = (clock->TickCount() - start) / 1000;
        d.parts.analytics->LogVessoryUpdated(d.digest.lastsync,
                                             helper::ToWString(std::to_string(seconds)),
                                             helper::ToWString(std::to_string(unpackedSize)));
    }
    return result;
}

DWORD ZelCacheManager::AttachAgain(DWORD result) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheManager::UpgradeVault";
    auto& d = *dependencies_;
    const std::u16string vaultPath = d.digest.app_id.empty()
                                         ? std::u16string()
                                         : d.fileSystem->GetCacheFilePath(d.digest.app_id);
    const std::string hive = helper::ToUTF8(d.digest.app_id);
    const auto attach = [&]() -> DWORD {
        if (vaultPath.empty() || GetFileAttributesW(vaultPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return ERROR_FILE_NOT_FOUND;
        }
        return d.parts.facade->Registry().attach(hive, vaultPath);
    };
    DWORD attached = attach();
    if (attached == ERROR_FILE_NOT_FOUND && !replaceAttempted_) {
        return ERROR_SUCCESS;  // no vault installed, none touched
    }
    if (attached == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    if (attached == kErrorHiveAttached && !detached_) {
        // The vault this update never detached is still attached, as it should be (the same
        // version announced again, or a failure reported where it happened): nothing failed.
        return attached;
    }
    Report(kFunction, __LINE__, u"Failed to attach message hive error %d, upgrade error %d",
           attached, result);
    if (attached == kErrorHiveAttached || !replaceAttempted_) {
        return attached;
    }
    if (backupPath_.empty()) {
        // A first install nobody can read: it goes with its version, so that the next digest
        // fetches the file again. Only this process's own file is removed.
        if (Ambertide::CheckOwnFile(vaultPath.c_str()) != ERROR_SUCCESS ||
            !DeleteFileW(vaultPath.c_str()) ||
            vault::DeleteLastSync(*d.registry, d.digest.app_id) != 0) {
            Report(kFunction, __LINE__, u"Failed to remove the unreadable vault of %s",
                   d.digest.app_id);
        }
        return attached;
    }
    // The file now at the vault path is unreadable: the previous vault goes back, so that the
    // readers keep what they had.
    if (const DWORD restored = d.updater->RestoreCacheFile(backupPath_, previousVersion_);
        restored != ERROR_SUCCESS) {
        Report(kFunction, __LINE__, u"Failed to restore the previous vault of %s error %d",
               d.digest.app_id, restored);
        return attached;
    }
    if (const DWORD again = attach(); again != ERROR_SUCCESS) {
        Report(kFunction, __LINE__, u"Failed to attach the restored vault of %s error %d",
               d.digest.app_id, again);
        return attached;
    }
    ZEL_LOG(ETWLogging::LevelNormal, kFunction,
            u"The new vault of %s could not be attached; the previous one was restored",
            d.digest.app_id);
    return attached;
}

void ZelCacheManager::AbortDownload() {
    aborted_ = true;
    if (dependencies_ && dependencies_->downloader) {
        dependencies_->downloader->Abort();
    }
    // A statement of the checks that is under way ends now, even inside one long step of the
    // library; those started later ask the progress check, which says stop.
    if (dependencies_ && dependencies_->database) {
        dependencies_->database->Interrupt();
    }
}

void ZelCacheManager::DeleteTempFiles() {
    if (dependencies_ && dependencies_->downloader) {
        dependencies_->downloader->DeleteTemp();
    }
}

DWORD ZelCacheManager::DownloadVault(std::u16string& path, bool& versionInstalled) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheManager::DownloadVault";
    versionInstalled = false;
    auto& d = *dependencies_;
    const ZelCacheManagerParam& p = d.digest;
    if (p.app_id.empty() || p.cache_content_url.empty() || p.lastsync.empty() ||
        p.client_id.empty()) {
        Report(kFunction, __LINE__, u"Empty download parameters are passed");
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string installed;
    if (d.registry->GetLastSync(p.app_id, installed) == ERROR_SUCCESS && installed == p.lastsync) {
        versionInstalled = true;
        return ERROR_SUCCESS;
    }
    if (const DWORD error = d.downloader->Download(p.cache_content_url); error != ERROR_SUCCESS) {
        Report(kFunction, __LINE__, u"Failed to download the cache content file from %s error %d",
               p.cache_content_url, error);
        return error;
    }
    std::u16string downloaded;
    d.downloader->GetDownloadedFilePath(downloaded);
    path = d.fileSystem->CreateTempFile();
    if (const DWORD error = d.downloader->DecompressFile(downloaded, path);
        error != ERROR_SUCCESS) {
        Report(kFunction, __LINE__, u"Failed to decompress file download %s error %d", downloaded,
               error);
        return error;
    }
    return ERROR_SUCCESS;
}

DWORD ZelCacheManager::WhyFailed(DWORD error) const {
    const DWORD endedBy = checkEndedBy_.load();
    if (endedBy != 0) {
        return endedBy;
    }
    // The stop's interrupt ends a statement without asking the progress check.
    return aborted_.load() ? static_cast<DWORD>(ERROR_CANCELLED) : error;
}

DWORD ZelCacheManager::AddContentRules(const std::u16string& path, const ContentRulesMap& rules) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheManager::AddContentRules";
    auto& d = *dependencies_;
    VessoryDatabase& database = *d.database;
    // Lines about the file name the vault it holds, by its URL and version: the temporary file
    // is gone once the update ends.
    const std::u16string vault = Ambertide::text::LogExcerpt(d.digest.cache_content_url, 512) +
                                 u" (version " +
                                 Ambertide::text::LogExcerpt(d.digest.lastsync, 64) + u")";
    if (aborted_.load()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"The update was stopped before its checks of %s", vault);
        return ERROR_CANCELLED;
    }
    // The file is outside input until it passed: its statements end at a stop or at the bound.
    const std::shared_ptr<Ambertide::Clock> clock = d.parts.clock;
    const ULONGLONG deadline =
        clock->TickCount() + static_cast<ULONGLONG>(d.parts.checkTimeBound.count());
    database.SetProgressCheck([this, clock, deadline] {
        if (aborted_.load()) {
            checkEndedBy_ = static_cast<DWORD>(ERROR_CANCELLED);
            return false;
        }
        if (clock->TickCount() >= deadline) {
            checkEndedBy_ = static_cast<DWORD>(ERROR_TIMEOUT);
            return false;
        }
        return true;
    });
    // A file in an older format is copied into the current one within what an update may
    // write: the machine's download size limit, and the volume's reserve kept free.
    database.SetMigrationRoom([fileSystem = d.fileSystem, path] {
        return WriteAllowance(fileSystem, path, DownloadSizeLimit()).Remaining();
    });
    // The open refuses a file whose schema is not a vault's, then one whose pages are not sound
    // (each page is read once, so nothing is written into a damaged file, nor one whose objects
    // share pages), before anything reads its rows.
    if (const DWORD error = database.OpenReadWrite(helper::ToUTF8(path).c_str()); error != 0) {
        if (error == kErrorVaultHoldsCode || error == kErrorVaultCorrupt) {
            Report(kFunction, __LINE__, u"Refused the cache content file %s: %hs", vault,
                   database.RefusalCause());
            return error;
        }
        Report(kFunction, __LINE__, u"Failed to open the cache content file from %s error %d",
               vault, WhyFailed(error));
        return WhyFailed(error);
    }
    // Until it is installed (and flushed there) the file is scratch: its changes need neither a
    // journal on the disk nor flushes of their own. A refusal only costs time.
    database.Exec("PRAGMA journal_mode = MEMORY");
    database.Exec("PRAGMA synchronous = OFF");
    // A table the file holds of its own is kept only within the bound of a policy's keys
    // (with the rules added) and only as text; nothing is written into a file refused here.
    std::string cause;
    DWORD written = d.rules->CheckContentRules(rules, cause);
    if (written == kErrorRulesRefused) {
        Report(kFunction, __LINE__, u"Refused the cache content file %s: %hs", vault, cause);
        database.Close();
        return kErrorVaultHoldsCode;
    }
    if (written == 0) {
        written = d.rules->CreateContentRulesTable();
    }
    if (written == 0) {
        written = d.rules->PopulateContentRules(rules);
    }
    if (written != 0) {
        database.Close();
        Report(kFunction, __LINE__, u"Failed to create content rules table in downloaded cache");
        return WhyFailed(written);
    }
    bool valid = false;
    DWORD error = database.CheckIntegrity(valid);
    if (error == ERROR_SUCCESS && valid) {
        // Every value is read as a reader reads it: one that no reader could get is refused.
        error = database.CheckValueLengths();
        if (error == kErrorVaultHoldsCode) {
            Report(kFunction, __LINE__, u"Refused the cache content file %s: %hs", vault,
                   database.RefusalCause());
            database.Close();
            return error;
        }
    }
    if (error == ERROR_SUCCESS && valid) {
        // The key look-up is a search of the vault's own index whatever the file holds; a file
        // that cannot take it (within the room an update may write) is refused.
        error = database.AddKeyIndex(
            WriteAllowance(d.fileSystem, path, DownloadSizeLimit()).Remaining());
        if (error == kErrorVaultHoldsCode || error == vault::kErrorNoRoomForIndex) {
            Report(kFunction, __LINE__, u"Refused the cache content file %s: %hs. Code %d", vault,
                   database.RefusalCause(), error);
            database.Close();
            return error;
        }
    }
    if (error != ERROR_SUCCESS || !valid) {
        database.Close();
        if (error == ERROR_SUCCESS) {
            error = kErrorVaultCorrupt;
        }
        error = WhyFailed(error);
        Report(kFunction, __LINE__,
               u"Integrity check for downloaded cache content file failed %s error %d", vault,
               error);
        return error;
    }
    if (const DWORD closed = database.Close(); closed != 0) {
        Report(kFunction, __LINE__,
               u"Failed to close the database after integrity check failure %d", closed);
        return closed;
    }
    return ERROR_SUCCESS;
}

DWORD ZelCacheManager::UpdateVault(const std::u16string& path) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheManager::UpdateVault";
    auto& d = *dependencies_;
    std::u16string backup;
    const DWORD backedUp = d.updater->BackupCacheFile(backup);
    backupPath_ = backedUp == ERROR_SUCCESS ? backup : std::u16string();
    previousVersion_.clear();
    d.registry->GetLastSync(d.digest.app_id, previousVersion_);
    if (backedUp == kErrorNoInstalledVault) {
        Report(kFunction, __LINE__, u"Message vault file not found to take backup error %d",
               backedUp);
    } else if (backedUp != ERROR_SUCCESS) {
        Report(kFunction, __LINE__, u"Failed to take backup of cache file from directory error %d",
               backedUp);
        return backedUp;
    }
    if (const DWORD error = d.parts.facade->detachHiveWithRetry(helper::ToUTF8(d.digest.app_id));
        error != ERROR_SUCCESS) {
        Report(kFunction, __LINE__, u"Failed to detach message hive error %d", error);
        return error;
    }
    detached_ = true;
    replaceAttempted_ = true;
    if (const DWORD error = d.updater->ReplaceCacheFile(path); error != ERROR_SUCCESS) {
        Report(kFunction, __LINE__, u"Failed to replace the cache file error %d", error);
        return error;
    }
    if (const DWORD error = d.updater->RegisterCacheVersion(d.digest.lastsync);
        error != ERROR_SUCCESS) {
        Report(kFunction, __LINE__,
               u"Failed to update registry with last sync value received from server error %d",
               error);
        return error;
    }
    return ERROR_SUCCESS;
}

void ZelCacheManager::GetContentRules(ContentRulesMap& rules) {
    constexpr char16_t kFunction[] = u"Messaging::ZelCacheManager::GetContentRules";
    auto& d = *dependencies_;
    // The client lives on this call's COM: initialised here, uninitialised before returning.
    AutoCOMController com;
    const bool marlReady = SUCCEEDED(d.marl->Initialize());
    CacheIntegrityKeyMap keys;
    zelhelper::FlatTextMap context;
    const bool keysRead =
        d.policy->GetCacheIntegrityParamKeys(d.digest.app_id, d.marl, keys) == ERROR_SUCCESS;
    if (keysRead && marlReady) {
        zelhelper::GetAppContext(d.marl, d.digest.app_id, context);
    }
    d.marl->Uninitialize();
    if (!keysRead) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to read context rule keys from Marl policy");
        return;
    }
    for (const auto& [key, serveStale] : keys) {
        const auto found = context.find(key);
        if (found != context.end()) {
            rules.emplace(found->first, found->second);
        }
    }
}

std::u16string ZelCacheManager::ApplicationId() const {
    return dependencies_ ? dependencies_->digest.app_id : std::u16string();
}

ULONGLONG ZelCacheManager::GetFileSize(const std::u16string& path) {
    const Ambertide::UniqueHandle<> file(ZelOpenCheckedFile(path.c_str(), GENERIC_READ));
    if (!file) {
        return 0;
    }
    LARGE_INTEGER size{};
    const BOOL sized = GetFileSizeEx(file.Get(), &size);
    return sized ? static_cast<ULONGLONG>(size.QuadPart) : 0;
}

}  // namespace Messaging

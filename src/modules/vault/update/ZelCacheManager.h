// The vault update pipeline: for one digest, download and unpack the announced file, add the
// content rules, check it, swap it in as the application's vault, record its version and attach
// it again for the readers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "foundation/FileSystemAPI.h"
#include "foundation/registry/QnRegAPI.h"
#include "foundation/time/Clock.h"
#include "messaging/digest/ZelCacheManagerParam.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/policy/PolicyManager.h"
#include "messaging/product/ZelFileSystem.h"
#include "messaging/product/ZelRegistry.h"
#include "modules/vault/store/MessageContentRules.h"
#include "modules/vault/store/SqLiteDatabase.h"
#include "modules/vault/store/VaultSchema.h"
#include "modules/vault/store/VessoryFacad.h"
#include "modules/vault/update/ZelCacheDownloader.h"
#include "modules/vault/update/ZelCacheUpdater.h"
#include "modules/vault/update/ZelHttpAsyncAgent.h"
#include "modules/vault/update/ZlibWrapper.h"

namespace Messaging {

inline constexpr DWORD kErrorUnusableDigest = ERROR_UNIDENTIFIED_ERROR;
inline constexpr DWORD kErrorVaultCorrupt = ERROR_FILE_CORRUPT;
// What the last UpgradeVault came to. It is kept apart from the answer's error code: a code
// (ERROR_NOT_ENOUGH_MEMORY, say) always means that a step failed.
enum class UpgradeOutcome {
    NotRun,            // no update ran yet
    Installed,         // a new file is the application's vault
    VersionInstalled,  // the digest's version is the one installed: nothing was done
    Failed,            // a step failed: UpgradeVault's answer says which error
};
// A downloaded file whose schema is not a vault's (it would run SQL of its own): refused before
// any of its rows is read.
inline constexpr DWORD kErrorVaultHoldsCode = vault::kErrorSchemaRefused;  // ERROR_INVALID_DATA
// The longest the statements that check and complete a downloaded file may take together.
inline constexpr std::chrono::minutes kVaultCheckTimeBound{10};

// Where the pipeline's collaborators come from; an empty member takes the usual one. Tests put
// stand-ins here.
struct ZelCacheManagerParts {
    std::function<std::shared_ptr<ZelHttpAsyncAgent>()> makeAgent;
    std::function<std::shared_ptr<Ostrand::MarlClientAPI>()> makeMarlClient;
    std::function<std::shared_ptr<PolicyManager>(std::shared_ptr<Ostrand::QnRegAPI>)>
        makePolicyManager;
    std::shared_ptr<AnalyticsWrapper> analytics;
    // Detaches (with retries) and reaches the hive registry; default: over the process's one.
    std::shared_ptr<CVessoryFacad> facade;
    UpdateStepHook stepHook;
    // The clock that times the update for its report and bounds the downloaded file's checks
    // (kVaultCheckTimeBound).
    std::shared_ptr<Ambertide::Clock> clock;
    std::chrono::milliseconds checkTimeBound = kVaultCheckTimeBound;
};

class ZelCacheManagerDependencies {
public:
    explicit ZelCacheManagerDependencies(ZelCacheManagerParts parts = {});
    // 0, or 1287 for an unusable digest or a missing collaborator.
    virtual DWORD Initialize(const std::u16string& digest);
    virtual ~ZelCacheManagerDependencies() = default;

    std::shared_ptr<Utilities::ZelRegistry> registry;
    std::shared_ptr<ZelCacheDownloader> downloader;
    std::shared_ptr<VessoryDatabase> database;
    std::shared_ptr<ZelCacheUpdater> updater;
    ZelCacheManagerParam digest;
    std::shared_ptr<Utilities::ZelFileSystem> fileSystem;
    std::shared_ptr<CMessageContentRules> rules;
    std::shared_ptr<Ostrand::MarlClientAPI> marl;
    std::shared_ptr<PolicyManager> policy;
    ZelCacheManagerParts parts;
};

class ZelCacheManager {
public:
    explicit ZelCacheManager(std::shared_ptr<ZelCacheManagerDependencies> dependencies);
    virtual ~ZelCacheManager() = default;

    // A ready manager for the digest, or null (logged).
    static std::shared_ptr<ZelCacheManager> getZelCacheManager(const std::u16string& digest,
                                                               ZelCacheManagerParts parts = {});

    // 0 when nothing failed (Outcome tells a new file installed from the digest's version
    // installed already); else the failing step's error. The vault is attached again in every
    // case.
    virtual DWORD UpgradeVault();
    // What the last UpgradeVault came to.
    UpgradeOutcome Outcome() const { return outcome_; }
    // Ends the running transfer, and the statements that check the downloaded file (the update
    // then fails with ERROR_CANCELLED); from any thread.
    virtual void AbortDownload();
    virtual void DeleteTempFiles();
    // Downloads and unpacks the digest's file to path: 0, or the failing step's error. When the
    // digest's version is the one installed, nothing is fetched: 0 with versionInstalled set.
    virtual DWORD DownloadVault(std::u16string& path, bool& versionInstalled);
    // Opens the downloaded file (no SQL of its own runs: see SqLiteDatabase.h), refuses one whose
    // schema is not a vault's (13, VaultSchema.h) or whose pages are not sound (1392,
    // PageCheck.h) before a row of it is read, brings an older format up to date within the
    // update's write allowance (112 past it), adds the rules and checks it. Its statements end
    // at AbortDownload (ERROR_CANCELLED) or after the time bound (ERROR_TIMEOUT).
    virtual DWORD AddContentRules(const std::u16string& path, const ContentRulesMap& rules);
    virtual DWORD UpdateVault(const std::u16string& path);
    virtual void GetContentRules(ContentRulesMap& rules);
    virtual ULONGLONG GetFileSize(const std::u16string& path);

    // The digest's application id; empty for a manager without dependencies.
    std::u16string ApplicationId() const;

private:
    // Attaches the application's vault again after an update; when the file installed cannot be
    // attached, the backup taken before is put back and attached instead. 0 or the attach error.
    DWORD AttachAgain(DWORD result);
    // A failed step's error, or what ended the downloaded file's statements when something did
    // (the time bound, or a stop: ERROR_CANCELLED whenever a stop was made).
    DWORD WhyFailed(DWORD error) const;

    std::shared_ptr<ZelCacheManagerDependencies> dependencies_;
    // Set by UpdateVault: the copy of the vault that was installed, its recorded version, and
    // whether the file at the vault path may have been replaced.
    std::u16string backupPath_;
    std::u16string previousVersion_;
    bool replaceAttempted_ = false;
    // Set by UpdateVault once the hive is detached.
    bool detached_ = false;
    std::atomic<bool> aborted_{false};
    UpgradeOutcome outcome_ = UpgradeOutcome::NotRun;
    // What ended the downloaded file's statements: ERROR_CANCELLED or ERROR_TIMEOUT (0: nothing).
    std::atomic<DWORD> checkEndedBy_{0};
};

}  // namespace Messaging

#include "modules/vault/store/VessoryFacad.h"

#include <fileapi.h>
#include <synchapi.h>
#include <winbase.h>
#include <zelprotect.h>

#include "diagnostics/ETWLogging.h"
#include "foundation/FileSystemFunctions.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "messaging/policy/PolicyManager.h"
#include "messaging/product/ZelFileSystem.h"
#include "messaging/product/ZelRegistry.h"
#include "modules/vault/store/VaultReplacement.h"

namespace {

constexpr int kDetachAttempts = 20;
constexpr DWORD kDetachWaitMs = 500;

// Borrows a hive for the length of one request and gives that same hive back.
class HiveLease {
public:
    HiveLease(messageHiveRegistry& registry, std::string name)
        : registry_(registry), name_(std::move(name)), hive_(registry_.acquire(name_)) {}
    ~HiveLease() {
        if (hive_) {
            registry_.release(name_, hive_);
        }
    }
    HiveLease(const HiveLease&) = delete;
    HiveLease& operator=(const HiveLease&) = delete;

    CVessoryImpl* get() const { return hive_.get(); }

private:
    messageHiveRegistry& registry_;
    std::string name_;
    std::shared_ptr<CVessoryImpl> hive_;
};

}  // namespace

CVessoryFacad::CVessoryFacad(VessoryFacadParts parts) : parts_(std::move(parts)) {
    if (parts_.registry == nullptr) {
        parts_.registry = &messageHiveRegistry::instance();
    }
    if (!parts_.clock) {
        parts_.clock = Ambertide::SystemClock();
    }
}

std::shared_ptr<Messaging::Facilitator> CVessoryFacad::MakeFacilitator(
    const std::u16string& applicationId) {
    return parts_.makeFacilitator ? parts_.makeFacilitator(applicationId)
                                  : Messaging::MakeFacilitator(applicationId);
}

std::u16string CVessoryFacad::GetCacheFolder() {
    Messaging::PolicyManager policy(std::make_shared<Ostrand::QnRegAPI>());
    std::u16string folder;
    if (!policy.GetInstallDir(folder) || folder.empty()) {
        return u"";
    }
    folder += u"\\Cache";
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (!CreateDirectoryW(folder.c_str(), nullptr)) {
            return u"";
        }
    } else if (!ZelTightenFolderAccess(folder.c_str())) {
        // A folder an earlier version made open to all is made no looser than a new one; one
        // that is not this process's own is not used, as its owner could swap the vaults.
        const DWORD error = GetLastError();
        ZEL_LOG(ETWLogging::LevelError, u"CVessoryFacad::GetCacheFolder",
                u"Failed to restrict the access to the folder %s, error %d", folder, error);
        if (Ambertide::IsNotOwnFolder(error)) {
            return u"";
        }
    }
    return folder;
}

std::u16string CVessoryFacad::GetHiveNameFromPath(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"\\/");
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos) {
        name.erase(dot);
    }
    return name;
}

DWORD CVessoryFacad::Initialize() {
    constexpr char16_t kFunction[] = u"CVessoryFacad::Initialize";
    const std::u16string folder = GetCacheFolder();
    if (folder.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Error accessing message cache directory");
        return kErrorNoCacheFolder;
    }
    // A replacement a crash interrupted is finished or undone before any vault is opened.
    vault::RecoverReplacements(folder);
    size_t reported = 0;
    for (const auto& files : Messaging::Utilities::ListVaultFiles(folder)) {
        // What is not this process's own regular file (planted while the folder was open to
        // others, say) is never opened as a vault, moved or removed: it is reported, a bounded
        // number of times per start.
        for (const auto& refused : files.refused) {
            if (reported++ < kMaxReportedRefusals) {
                Messaging::Utilities::ReportForeignVaultFile(kFunction, refused.path,
                                                             refused.reason);
            }
        }
        // The name becomes a hive name and, through it, a registry key and a file name again:
        // only an application id is let through.
        if (!Messaging::Utilities::IsValidApplicationId(files.name)) {
            for (const auto& path : files.candidates) {
                ZEL_LOG(ETWLogging::LevelError, kFunction, u"Error parsing filename %s", path);
            }
            continue;
        }
        ServeOne(folder, files);
    }
    if (reported > kMaxReportedRefusals) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"%d more files in %s are not used and left where they are",
                static_cast<DWORD>(reported - kMaxReportedRefusals), folder);
    }
    return 0;
}

void CVessoryFacad::ServeOne(const std::u16string& folder,
                             const Messaging::Utilities::VaultFiles& files) {
    constexpr char16_t kFunction[] = u"CVessoryFacad::Initialize";
    const std::string hive = helper::ToUTF8(files.name);
    // The newest file that attaches serves: a newer one that cannot be opened as a vault
    // (damaged, not a vault) does not push aside an older one that can.
    std::u16string served;
    for (const auto& path : files.candidates) {
        const DWORD error = Registry().attach(hive, path);
        if (error == 0) {
            served = path;
            break;
        }
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Skipping vault file %s that could not be attached. Code %d", path, error);
        if (error == kErrorHiveAttached) {
            return;  // started before: what serves stays as it is
        }
    }
    if (served.empty()) {
        return;  // none attaches: all are left for the next update to replace
    }
    for (const auto& other : files.candidates) {
        if (other != served) {
            MoveAside(folder, files.name, other, served);
        }
    }
    const std::u16string path = TakeCanonicalName(folder, files.name, served);
    // Installed before vaults were their owner's alone, a file may still be readable by all.
    if (!ZelSetOwnerOnlyAccess(path.c_str())) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to make the vault file %s private, error %d", path,
                static_cast<DWORD>(GetLastError()));
    }
}

void CVessoryFacad::MoveAside(const std::u16string& folder, const std::u16string& name,
                              const std::u16string& path, const std::u16string& served) {
    constexpr char16_t kFunction[] = u"CVessoryFacad::Initialize";
    const std::u16string stem =
        folder + u"\\" + Messaging::Utilities::CanonicalVaultFileName(name) + kUnusedVaultSuffix;
    DWORD error = ERROR_ALREADY_EXISTS;
    for (DWORD number = 1; number <= kMaxUnusedVaultFiles && error == ERROR_ALREADY_EXISTS;
         ++number) {
        // Without MOVEFILE_REPLACE_EXISTING the move never takes the place of a file: a name in
        // use is skipped.
        const std::u16string target = stem + helper::ToWString(std::to_string(number));
        if (MoveFileExW(path.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Vault file %s is not used: %s serves the same application. Moved to %s", path,
                    served, target);
            return;
        }
        error = GetLastError();
        if (error == ERROR_FILE_EXISTS) {
            error = ERROR_ALREADY_EXISTS;
        }
    }
    ZEL_LOG(ETWLogging::LevelError, kFunction,
            u"Vault file %s is not used: %s serves the same application. Left where it is, as "
            u"it could not be moved aside, error %d",
            path, served, error);
}

std::u16string CVessoryFacad::TakeCanonicalName(const std::u16string& folder,
                                                const std::u16string& name,
                                                const std::u16string& served) {
    constexpr char16_t kFunction[] = u"CVessoryFacad::Initialize";
    const std::u16string canonical =
        folder + u"\\" + Messaging::Utilities::CanonicalVaultFileName(name);
    if (served == canonical) {
        return canonical;
    }
    // The rename never takes the place of a file (one of another user, say, is left alone).
    if (GetFileAttributesW(canonical.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to rename the vault file %s to %s, error %d", served, canonical,
                static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        return served;
    }
    // The hive lets go of the file while it is renamed, and opens it again under the new name.
    const std::string hive = helper::ToUTF8(name);
    if (const DWORD detached = Registry().detach(hive); detached != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to rename the vault file %s to %s, error %d", served, canonical, detached);
        return served;
    }
    std::u16string path = canonical;
    if (MoveFileExW(served.c_str(), canonical.c_str(), MOVEFILE_WRITE_THROUGH)) {
        ZEL_LOG(ETWLogging::LevelNormal, kFunction, u"Renamed the vault file %s to %s", served,
                canonical);
    } else {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to rename the vault file %s to %s, error %d", served, canonical,
                static_cast<DWORD>(GetLastError()));
        path = served;
    }
    if (const DWORD error = Registry().attach(hive, path); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Skipping vault file %s that could not be attached. Code %d", path, error);
    }
    return path;
}

DWORD CVessoryFacad::GetViewers(const QueryCacheRequest& request, std::string& viewers,
                                bool* disabledByPolicy) {
    viewers.clear();
    HiveLease lease(Registry(), helper::ToUTF8(request.appid));
    if (lease.get() == nullptr) {
        return kErrorNoHive;
    }
    return lease.get()->GetViewers(MakeFacilitator(request.appid), request, viewers,
                                   disabledByPolicy);
}

DWORD CVessoryFacad::GetContent(const GetContentRequest& request,
                                const ContentCollationParams& params, std::string& content,
                                bool* disabledByPolicy) {
    content.clear();
    HiveLease lease(Registry(), helper::ToUTF8(request.appid));
    if (lease.get() == nullptr) {
        return kErrorNoHive;
    }
    return lease.get()->GetContent(MakeFacilitator(request.appid), request, params, content,
                                   disabledByPolicy);
}

DWORD CVessoryFacad::CheckCacheIntegrity(const CacheIntegrityRequest& request,
                                         std::vector<std::u16string>& keys) {
    HiveLease lease(Registry(), helper::ToUTF8(request.appid));
    if (lease.get() == nullptr) {
        return 0;
    }
    return lease.get()->CheckCacheIntegrity(request, keys);
}

DWORD CVessoryFacad::detachHiveWithRetry(const std::string& name) {
    // Closed to new readers until it is detached; opened again when the detach is given up (an
    // exception escaping a wait among the causes).
    struct Reopen {
        messageHiveRegistry& registry;
        const std::string& name;
        bool detached = false;
        ~Reopen() {
            if (!detached) {
                registry.reopenToReaders(name);
            }
        }
    } reopen{Registry(), name};
    DWORD result = 0;
    for (int attempt = 0; attempt < kDetachAttempts; ++attempt) {
        result = Registry().detachForReplacement(name);
        if (result == kErrorHiveNotAttached || result == 0) {
            reopen.detached = true;
            return 0;
        }
        parts_.clock->Sleep(kDetachWaitMs);
    }
    ZEL_LOG(ETWLogging::LevelError, u"CVessoryFacad::detachHiveWithRetry",
            u"The hive %s is still held by its readers after %d tries, error %d; it serves them "
            u"again",
            helper::ToWString(name), static_cast<DWORD>(kDetachAttempts), result);
    return result;
}

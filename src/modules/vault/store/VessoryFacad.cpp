#include "modules/vault/store/VessoryFacad.h"

#include <fileapi.h>
#include <synchapi.h>
#include <winbase.h>
#include <zelprotect.h>

#include "diagnostics/ETWLogging.h"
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
    if (!parts_.sleep) {
        parts_.sleep = [](DWORD milliseconds) { Sleep(milliseconds); };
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
        // A folder an earlier version made open to all is made no looser than a new one.
        ZEL_LOG(ETWLogging::LevelError, u"CVessoryFacad::GetCacheFolder",
                u"Failed to restrict the access to the folder %s, error %d", folder,
                static_cast<DWORD>(GetLastError()));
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
    // One file per hive name: files of one application in other letter case are reported and
    // left alone; the one that serves takes the canonical name.
    for (const auto& files : Messaging::Utilities::ListVaultFiles(folder)) {
        // The name becomes a hive name and, through it, a registry key and a file name again:
        // only an application id is let through.
        if (!Messaging::Utilities::IsValidApplicationId(files.name)) {
            ZEL_LOG(ETWLogging::LevelError, kFunction, u"Error parsing filename %s", files.serving);
            continue;
        }
        for (const auto& other : files.others) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Vault file %s is not used: %s serves the same application", other,
                    files.serving);
        }
        const std::u16string path = TakeCanonicalName(folder, files);
        // Installed before vaults were their owner's alone, a file may still be readable by all.
        if (!ZelSetOwnerOnlyAccess(path.c_str())) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Failed to make the vault file %s private, error %d", path,
                    static_cast<DWORD>(GetLastError()));
        }
        if (const DWORD error = Registry().attach(helper::ToUTF8(files.name), path); error != 0) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Skipping vault file %s that could not be attached. Code %d", path, error);
        }
    }
    return 0;
}

std::u16string CVessoryFacad::TakeCanonicalName(const std::u16string& folder,
                                                const Messaging::Utilities::VaultFiles& files) {
    constexpr char16_t kFunction[] = u"CVessoryFacad::Initialize";
    const std::u16string canonical =
        folder + u"\\" + Messaging::Utilities::CanonicalVaultFileName(files.name);
    if (files.serving == canonical) {
        return canonical;
    }
    // An older file that holds the canonical name (reported as not used) is replaced.
    if (!MoveFileExW(files.serving.c_str(), canonical.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to rename the vault file %s to %s, error %d", files.serving, canonical,
                static_cast<DWORD>(GetLastError()));
        return files.serving;
    }
    ZEL_LOG(ETWLogging::LevelNormal, kFunction, u"Renamed the vault file %s to %s", files.serving,
            canonical);
    return canonical;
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
    DWORD result = 0;
    for (int attempt = 0; attempt < kDetachAttempts; ++attempt) {
        result = Registry().detach(name);
        if (result == kErrorHiveNotAttached) {
            return 0;
        }
        if (result == 0) {
            return 0;
        }
        parts_.sleep(kDetachWaitMs);
    }
    return result;
}

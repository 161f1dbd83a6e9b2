/*
 * Finishes or undoes vault replacements that a crash left half done. RecoverReplacements collects
 * candidate applications from leftover "*.db.new" files and from registered applications that
 * still hold a "pendingsync" value. It then runs RecoverReplacement once per valid id.
 * RecoverReplacement picks its step from two facts: whether this process's own ".new" copy exists,
 * and whether "pendingsync" is set.
 */
#include "modules/vault/store/VaultReplacement.h"

#include <map>
#include <utility>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "foundation/FileSystemFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "messaging/product/ZelFileSystem.h"
#include "messaging/product/ZelRegistry.h"

namespace vault {

namespace {

using Messaging::Utilities::IsValidApplicationId;
using Messaging::Utilities::kLastSyncValue;
using Messaging::Utilities::kPendingSyncValue;
using Messaging::Utilities::ZelRegistry;

constexpr char16_t kDbNewSuffix[] = u".db.new";

std::u16string LowerCase(std::u16string text) {
    helper::ToLowerInPlace(text);
    return text;
}

// Whether the path holds this process's own copy: what else is there (planted while the folder
// was open to others, say) is reported and left where it is, and counts as no copy.
bool IsOwnCopy(const std::u16string& path) {
    // A missing file or folder is not reported. Any other failure is reported and counts as no
    // copy, so that file is never deleted here.
    const DWORD reason = Ambertide::CheckOwnFile(path.c_str());
    if (reason != ERROR_SUCCESS && reason != ERROR_FILE_NOT_FOUND &&
        reason != ERROR_PATH_NOT_FOUND) {
        Messaging::Utilities::ReportForeignVaultFile(u"vault::RecoverReplacement", path, reason);
    }
    return reason == ERROR_SUCCESS;
}

}  // namespace

DWORD ReadPendingSync(ZelRegistry& registry, const std::u16string& applicationId,
                      std::u16string& value) {
    return registry.GetPendingSync(applicationId, value);
}

DWORD WritePendingSync(ZelRegistry& registry, const std::u16string& applicationId,
                       const std::u16string& value) {
    return registry.SetPendingSync(applicationId, value);
}

DWORD DeletePendingSync(ZelRegistry& registry, const std::u16string& applicationId) {
    return registry.DeleteCacheValue(applicationId, kPendingSyncValue);
}

DWORD DeleteLastSync(ZelRegistry& registry, const std::u16string& applicationId) {
    return registry.DeleteCacheValue(applicationId, kLastSyncValue);
}

DWORD RecoverReplacement(ZelRegistry& registry, const std::u16string& applicationId,
                         const std::u16string& vaultPath) {
    constexpr char16_t kFunction[] = u"vault::RecoverReplacement";
    // For example, "C:\Cache\app.db" gives "C:\Cache\app.db.new".
    const std::u16string newPath = vaultPath + kNewFileSuffix;
    const bool newFile = IsOwnCopy(newPath);
    std::u16string pending;
    // A missing value means no replacement was pending. Any other read error stops the recovery
    // before a file or value is touched.
    const DWORD read = ReadPendingSync(registry, applicationId, pending);
    if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to read the pending vault version of %s, error %d", applicationId, read);
        return read;
    }
    const bool pendingFound = read == ERROR_SUCCESS;
    if (pendingFound && !newFile) {
        // The rename happened: the installed file is the pending version.
        if (const DWORD error = registry.UpdateLastSync(applicationId, pending); error != 0) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Failed to record the installed vault version of %s, error %d", applicationId,
                    error);
            return error;
        }
        ZEL_LOG(ETWLogging::LevelNormal, kFunction,
                u"Completed the interrupted vault replacement of %s", applicationId);
    }
    // A copy already gone when it is deleted counts as removed.
    if (newFile && !DeleteFileW(newPath.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        const DWORD error = GetLastError();
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to remove the unfinished vault copy %s, error %d", newPath, error);
        return error;
    }
    if (pendingFound) {
        if (newFile) {
            ZEL_LOG(ETWLogging::LevelNormal, kFunction,
                    u"Undid the interrupted vault replacement of %s", applicationId);
        }
        // "pendingsync" is deleted last in both branches. A crash before this line therefore
        // leaves a state that the next run recovers the same way.
        if (const DWORD error = DeletePendingSync(registry, applicationId); error != 0) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Failed to clear the pending vault version of %s, error %d", applicationId,
                    error);
            return error;
        }
    }
    return ERROR_SUCCESS;
}

void RecoverReplacements(ZelRegistry& registry, const std::u16string& cacheFolder) {
    // Per application (its id lower-cased, as the registry and the hives ignore letter case):
    // the id as found and the vault path whose ".new" file a replacement would have left.
    std::map<std::u16string, std::pair<std::u16string, std::u16string>> applications;
    std::vector<std::u16string> files;
    helper::GetFiles(cacheFolder, u"*.db.new", files);
    // The ".new" suffix is 4 units long, so stripping it from "x.db.new" gives the vault path
    // "x.db".
    const size_t suffixLength = std::char_traits<char16_t>::length(kNewFileSuffix);
    for (const auto& path : files) {
        const size_t slash = path.find_last_of(u"\\/");
        const std::u16string name = path.substr(slash == std::u16string::npos ? 0 : slash + 1);
        // The name must be longer than ".db.new" (7 units), so the id left over is never empty.
        // For example, "app.db.new" gives "app", and a bare ".db.new" is skipped.
        if (name.size() > std::char_traits<char16_t>::length(kDbNewSuffix)) {
            const std::u16string application =
                name.substr(0, name.size() - std::char_traits<char16_t>::length(kDbNewSuffix));
            // The map is keyed by the lower-cased id, so the first file found for an id wins over
            // later files that differ only in letter case.
            applications.emplace(
                LowerCase(application),
                std::pair(application, path.substr(0, path.size() - suffixLength)));
        }
    }
    if (const auto registered = registry.GetCacheApplications()) {
        const auto installed = Messaging::Utilities::ListVaultFiles(cacheFolder);
        for (const std::u16string& application : *registered) {
            std::u16string pending;
            // An application whose value is missing or cannot be read is skipped here. It is still
            // recovered if one of its ".new" files was found above.
            if (ReadPendingSync(registry, application, pending) != ERROR_SUCCESS) {
                continue;
            }
            // The installed file whatever its letter case, else the name it would get.
            const std::u16string hive = LowerCase(application);
            std::u16string vaultPath =
                cacheFolder + u"\\" + Messaging::Utilities::CanonicalVaultFileName(application);
            // Every listed file of the same lower-cased name that has candidates overwrites
            // vaultPath, so the last such entry decides.
            for (const auto& found : installed) {
                if (found.name == hive && !found.candidates.empty()) {
                    vaultPath = Messaging::Utilities::ServingVaultFile(found);
                }
            }
            // emplace keeps an entry already made from a ".new" file, so the path derived from
            // that file takes precedence over this one.
            applications.emplace(hive, std::pair(application, vaultPath));
        }
    }
    for (const auto& [hive, found] : applications) {
        // Only names that can be an application's file and key are touched.
        if (IsValidApplicationId(found.first)) {
            // The result is ignored. Each failure is logged inside and retried on a later run.
            RecoverReplacement(registry, found.first, found.second);
        }
    }
}

void RecoverReplacements(const std::u16string& cacheFolder) {
    ZelRegistry registry;
    RecoverReplacements(registry, cacheFolder);
}

}  // namespace vault

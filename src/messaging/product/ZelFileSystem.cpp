/*
 * Locates the product's folders under the install directory and the vault files in its Cache
 * folder. ProductFolder appends a folder name to the install path read from the registry, creates
 * the folder or tightens an existing one, and refuses folders that are not this process's own.
 * GetCacheFilePath, GetZelTempPath and CreateTempFile build on it. ListVaultFiles groups the
 * "*.db" files of a folder by lower-cased name, keeping those that pass the own-file check and
 * noting the others as refused. ServingVaultFile then picks the one file of a group to use.
 * Failures come back as an empty path.
 */
#include "messaging/product/ZelFileSystem.h"

#include <fileapi.h>

#include <algorithm>
#include <map>

#include "diagnostics/ETWLogging.h"
#include "foundation/FileSystemFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "foundation/com/UniqueHandle.h"

namespace Messaging::Utilities {
namespace {

using ETWLogging::LevelError;

// Both the search pattern and the canonical file name end with this.
constexpr char16_t kVaultExtension[] = u".db";

// One "*.db" entry of the Cache folder.
struct VaultEntry {
    // Only the file name; the caller joins it with the folder.
    std::u16string fileName;
    ULONGLONG written = 0;
};

ULONGLONG WriteTime(const FILETIME& time) {
    // Joins the two halves of a FILETIME into one 64-bit count, so newer files compare as larger
    // numbers.
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The file name before its extension (the last dot and what follows).
std::u16string NameBeforeExtension(const std::u16string& fileName) {
    // Cuts at the last dot: "a.b.db" gives "a.b", and a name without a dot is returned whole.
    const size_t dot = fileName.rfind(u'.');
    return dot == std::u16string::npos ? fileName : fileName.substr(0, dot);
}

}  // namespace

// "MyApp" gives "myapp.db".
std::u16string CanonicalVaultFileName(const std::u16string& applicationId) {
    std::u16string name = applicationId;
    helper::ToLowerInPlace(name);
    return name + kVaultExtension;
}

void ReportForeignVaultFile(const char16_t* function, const std::u16string& path, DWORD reason) {
    // The reason is logged both as the text of the refusal and as its number.
    ZEL_LOG(LevelError, function, u"Vault file %s is not used and left where it is: %s, error %d",
            path, std::u16string(Ambertide::OwnFileRefusal(reason)), reason);
}

std::vector<VaultFiles> ListVaultFiles(const std::u16string& folder) {
    std::map<std::u16string, std::vector<VaultEntry>> byName;
    std::map<std::u16string, std::vector<RefusedVaultFile>> refused;
    WIN32_FIND_DATAW data{};
    // A pattern such as "<folder>\*.db".
    const std::u16string pattern = folder + u"\\*" + kVaultExtension;
    Ambertide::UniqueFindHandle search(FindFirstFileW(pattern.c_str(), &data));
    if (search) {
        do {
            const std::u16string fileName = data.cFileName;
            // Guards against the directory entries, should the pattern ever match them.
            if (fileName == u"." || fileName == u"..") {
                continue;
            }
            // Grouping by lower-cased name puts "App.db" and "app.db" in one group.
            std::u16string name = NameBeforeExtension(fileName);
            helper::ToLowerInPlace(name);
            const std::u16string path = folder + u"\\" + fileName;
            // Opened and checked, never taken by its listing: a pipe there must not stall the
            // caller, nor another user's file pass for a vault.
            const DWORD reason = Ambertide::CheckOwnFile(path.c_str());
            if (reason == ERROR_SUCCESS) {
                byName[name].push_back({fileName, WriteTime(data.ftLastWriteTime)});
            } else if (reason != ERROR_FILE_NOT_FOUND) {
                refused[name].push_back({path, reason});
                // A group with only refused files still appears in the result, with no candidates.
                byName.try_emplace(name);
            }
        } while (FindNextFileW(search.Get(), &data));
    }
    std::vector<VaultFiles> result;
    for (auto& [name, entries] : byName) {
        const std::u16string canonical = name + kVaultExtension;
        // Newest first. On equal write times the exactly canonical, lower-case name comes first,
        // then name order. For example, "App.db" and "app.db" written at the same time sort as
        // "app.db", "App.db".
        std::sort(entries.begin(), entries.end(), [&](const VaultEntry& a, const VaultEntry& b) {
            if (a.written != b.written) {
                return a.written > b.written;
            }
            if ((a.fileName == canonical) != (b.fileName == canonical)) {
                return a.fileName == canonical;
            }
            return a.fileName < b.fileName;
        });
        // Moving out of `refused` creates an empty list for names that had no refusals.
        VaultFiles files{.name = name, .candidates = {}, .refused = std::move(refused[name])};
        for (const VaultEntry& entry : entries) {
            // Candidates are full paths in the sorted order.
            files.candidates.push_back(folder + u"\\" + entry.fileName);
        }
        result.push_back(std::move(files));
    }
    return result;
}

std::u16string ServingVaultFile(const VaultFiles& files) {
    // The group name is already lower-case, so this is name + ".db".
    const std::u16string canonical = CanonicalVaultFileName(files.name);
    for (const std::u16string& path : files.candidates) {
        const size_t slash = path.find_last_of(u"\\/");
        // Compares only the part after the last slash or backslash with the canonical name,
        // exactly and with case.
        if (path.compare(slash == std::u16string::npos ? 0 : slash + 1, std::u16string::npos,
                         canonical) == 0) {
            return path;
        }
    }
    // With no canonical file, the newest candidate serves; an empty group gives an empty path.
    return files.candidates.empty() ? std::u16string() : files.candidates.front();
}

// Empty collaborators are replaced by default ones.
ZelFileSystem::ZelFileSystem(std::shared_ptr<Messaging::FileSystemAPI> fileSystem,
                             std::shared_ptr<ZelRegistry> registry)
    : fileSystem_(fileSystem ? std::move(fileSystem)
                             : std::make_shared<Messaging::FileSystemAPI>()),
      registry_(registry ? std::move(registry) : std::make_shared<ZelRegistry>()) {}

std::u16string ZelFileSystem::ProductFolder(const char16_t* name, const char16_t* function) {
    // An empty install directory means no folder can be built.
    const std::u16string installDir = registry_->GetInstallDir();
    if (installDir.empty()) {
        ZEL_LOG(LevelError, function, u"Failed to get the zel install directory");
        return {};
    }
    std::u16string folder = installDir + u"\\" + name;
    // A folder that cannot be made fails later, when the caller uses the path. One that exists
    // (an earlier version may have made it open to all) is made no looser than a new one; one
    // that is not this process's own (a link, another user's folder) is not used: its owner could
    // swap what it holds.
    if (!fileSystem_->CreateDirectory(folder.c_str(), nullptr) &&
        GetLastError() == ERROR_ALREADY_EXISTS &&
        !fileSystem_->TightenFolderAccess(folder.c_str())) {
        const DWORD error = GetLastError();
        ZEL_LOG(LevelError, function, u"Failed to restrict the access to the folder %s, error %d",
                folder, error);
        // Other tightening failures are logged but the folder is still returned.
        if (Ambertide::IsNotOwnFolder(error)) {
            SetLastError(error);
            return {};
        }
    }
    return folder;
}

std::u16string ZelFileSystem::CreateTempFile() {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::ZelFileSystem::CreateTempFile";
    const std::u16string folder = GetZelTempPath();
    if (folder.empty()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get the zel temp directory");
        return {};
    }
    char16_t name[MAX_PATH] = {};
    // A unique value of 0 makes the call create the file itself with a generated name under the
    // "zel" prefix; a return of 0 means failure.
    if (fileSystem_->GetTempFileName(folder.c_str(), u"zel", 0, name) == 0) {
        ZEL_LOG(LevelError, kFunction, u"GetTempFileName failed error %d",
                static_cast<int>(GetLastError()));
        return {};
    }
    // The file will hold a vault (or a copy of one): nobody but its owner may read it.
    if (!fileSystem_->SetOwnerOnlyAccess(name)) {
        const DWORD error = GetLastError();
        ZEL_LOG(LevelError, kFunction, u"Failed to make the temporary file %s private, error %d",
                std::u16string(name), error);
        // The created file is removed, and the error is set again after the delete, so the caller
        // sees the access failure rather than the delete's result.
        DeleteFileW(name);
        SetLastError(error);
        return {};
    }
    return std::u16string(name);
}

std::u16string ZelFileSystem::GetCacheFilePath(const std::u16string& applicationId) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::ZelFileSystem::GetCacheFilePath";
    // Checked first, since the id becomes a file name inside the Cache folder.
    if (!IsValidApplicationId(applicationId)) {
        ZEL_LOG(LevelError, kFunction, u"Refused application id %s: not a usable file name.",
                applicationId);
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    const std::u16string folder = ProductFolder(u"Cache", kFunction);
    if (folder.empty()) {
        // Whatever error ProductFolder left is replaced by ERROR_INVALID_PARAMETER.
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    std::u16string hive = applicationId;
    helper::ToLowerInPlace(hive);
    // Looked up case-insensitively through the lower-cased group names. A group with only refused
    // files does not match and falls through to the canonical path.
    for (const VaultFiles& files : ListVaultFiles(folder)) {
        if (files.name == hive && !files.candidates.empty()) {
            return ServingVaultFile(files);
        }
    }
    // The path may name a file that does not exist yet.
    return folder + u"\\" + CanonicalVaultFileName(applicationId);
}

std::u16string ZelFileSystem::GetZelTempPath() {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::ZelFileSystem::GetZelTempPath";
    const std::u16string folder = ProductFolder(u"Temp", kFunction);
    // The update's files pass through here: nobody else may open one while it is being written,
    // nor put anything in its place.
    if (!folder.empty() && !fileSystem_->SetOwnerOnlyAccess(folder.c_str())) {
        const DWORD error = GetLastError();
        ZEL_LOG(LevelError, kFunction,
                u"Failed to make the zel temp directory %s private, error %d", folder, error);
        // As in ProductFolder, only a folder that is not this process's own is refused; other
        // failures still return it.
        if (Ambertide::IsNotOwnFolder(error)) {
            SetLastError(error);
            return {};
        }
    }
    return folder;
}

bool ZelFileSystem::GetFreeSpace(const std::u16string& path, ULONGLONG& bytes) {
    std::u16string folder = path;
    // A path that is not an existing directory is taken as a file path, and its parent is
    // measured: "C:\Zel\Cache\app.db" gives "C:\Zel\Cache", and a bare name gives ".".
    if (!Ambertide::DirectoryExists(path.c_str())) {
        const size_t separator = path.find_last_of(u"\\/");
        folder = separator == std::u16string::npos ? u"." : path.substr(0, separator);
    }
    ULARGE_INTEGER freeToCaller{};
    // Counts the bytes free to the caller, which may be fewer than the disk's total free bytes;
    // `bytes` stays untouched on failure.
    if (!fileSystem_->GetDiskFreeSpaceEx(folder.c_str(), &freeToCaller, nullptr, nullptr)) {
        return false;
    }
    bytes = freeToCaller.QuadPart;
    return true;
}

}  // namespace Messaging::Utilities

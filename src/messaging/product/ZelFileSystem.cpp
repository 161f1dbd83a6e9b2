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

constexpr char16_t kVaultExtension[] = u".db";

// One "*.db" entry of the Cache folder.
struct VaultEntry {
    std::u16string fileName;
    ULONGLONG written = 0;
};

ULONGLONG WriteTime(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The file name before its extension (the last dot and what follows).
std::u16string NameBeforeExtension(const std::u16string& fileName) {
    const size_t dot = fileName.rfind(u'.');
    return dot == std::u16string::npos ? fileName : fileName.substr(0, dot);
}

}  // namespace

std::u16string CanonicalVaultFileName(const std::u16string& applicationId) {
    std::u16string name = applicationId;
    helper::ToLowerInPlace(name);
    return name + kVaultExtension;
}

std::vector<VaultFiles> ListVaultFiles(const std::u16string& folder) {
    std::map<std::u16string, std::vector<VaultEntry>> byName;
    WIN32_FIND_DATAW data{};
    const std::u16string pattern = folder + u"\\*" + kVaultExtension;
    Ambertide::UniqueFindHandle search(FindFirstFileW(pattern.c_str(), &data));
    if (search) {
        do {
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                continue;
            }
            std::u16string name = NameBeforeExtension(data.cFileName);
            helper::ToLowerInPlace(name);
            byName[name].push_back({data.cFileName, WriteTime(data.ftLastWriteTime)});
        } while (FindNextFileW(search.Get(), &data));
    }
    std::vector<VaultFiles> result;
    for (auto& [name, entries] : byName) {
        const std::u16string canonical = name + kVaultExtension;
        // Last written first; then the canonical name; then the lowest name.
        std::sort(entries.begin(), entries.end(), [&](const VaultEntry& a, const VaultEntry& b) {
            if (a.written != b.written) {
                return a.written > b.written;
            }
            if ((a.fileName == canonical) != (b.fileName == canonical)) {
                return a.fileName == canonical;
            }
            return a.fileName < b.fileName;
        });
        VaultFiles files{
            .name = name, .serving = folder + u"\\" + entries.front().fileName, .others = {}};
        for (size_t i = 1; i < entries.size(); ++i) {
            files.others.push_back(folder + u"\\" + entries[i].fileName);
        }
        result.push_back(std::move(files));
    }
    return result;
}

ZelFileSystem::ZelFileSystem(std::shared_ptr<Messaging::FileSystemAPI> fileSystem,
                             std::shared_ptr<ZelRegistry> registry)
    : fileSystem_(fileSystem ? std::move(fileSystem)
                             : std::make_shared<Messaging::FileSystemAPI>()),
      registry_(registry ? std::move(registry) : std::make_shared<ZelRegistry>()) {}

std::u16string ZelFileSystem::ProductFolder(const char16_t* name, const char16_t* function) {
    const std::u16string installDir = registry_->GetInstallDir();
    if (installDir.empty()) {
        ZEL_LOG(LevelError, function, u"Failed to get the zel install directory");
        return {};
    }
    std::u16string folder = installDir + u"\\" + name;
    // A folder that exists already makes this fail; the caller finds out when it uses the path.
    // One an earlier version made open to all is made no looser than a new one.
    if (!fileSystem_->CreateDirectory(folder.c_str(), nullptr) &&
        GetLastError() == ERROR_ALREADY_EXISTS &&
        !fileSystem_->TightenFolderAccess(folder.c_str())) {
        ZEL_LOG(LevelError, function, u"Failed to restrict the access to the folder %s, error %d",
                folder, static_cast<DWORD>(GetLastError()));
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
        DeleteFileW(name);
        SetLastError(error);
        return {};
    }
    return std::u16string(name);
}

std::u16string ZelFileSystem::GetCacheFilePath(const std::u16string& applicationId) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::ZelFileSystem::GetCacheFilePath";
    if (!IsValidApplicationId(applicationId)) {
        ZEL_LOG(LevelError, kFunction, u"Refused application id %s: not a usable file name.",
                applicationId);
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    const std::u16string folder = ProductFolder(u"Cache", kFunction);
    if (folder.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    std::u16string hive = applicationId;
    helper::ToLowerInPlace(hive);
    for (const VaultFiles& files : ListVaultFiles(folder)) {
        if (files.name == hive) {
            return files.serving;
        }
    }
    return folder + u"\\" + CanonicalVaultFileName(applicationId);
}

std::u16string ZelFileSystem::GetZelTempPath() {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::ZelFileSystem::GetZelTempPath";
    const std::u16string folder = ProductFolder(u"Temp", kFunction);
    // The update's files pass through here: nobody else may open one while it is being written.
    if (!folder.empty() && !fileSystem_->SetOwnerOnlyAccess(folder.c_str())) {
        ZEL_LOG(LevelError, kFunction,
                u"Failed to make the zel temp directory %s private, error %d", folder,
                static_cast<DWORD>(GetLastError()));
    }
    return folder;
}

bool ZelFileSystem::GetFreeSpace(const std::u16string& path, ULONGLONG& bytes) {
    std::u16string folder = path;
    if (!Ambertide::DirectoryExists(path.c_str())) {
        const size_t separator = path.find_last_of(u"\\/");
        folder = separator == std::u16string::npos ? u"." : path.substr(0, separator);
    }
    ULARGE_INTEGER freeToCaller{};
    if (!fileSystem_->GetDiskFreeSpaceEx(folder.c_str(), &freeToCaller, nullptr, nullptr)) {
        return false;
    }
    bytes = freeToCaller.QuadPart;
    return true;
}

}  // namespace Messaging::Utilities

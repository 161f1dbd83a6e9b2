#include "framework/PathHelpers.h"

#include <functional>
#include <mutex>
#include <unordered_map>

#include <knownfolders.h>
#include <objbase.h>

#include "foundation/text/TokenScanner.h"

namespace Ostrand {

class PathHelpers::_Impl {
public:
    _Impl(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<PathHelpersOSInfo> osInfo,
          std::shared_ptr<RegistryAPI> registry)
        : shell_(std::move(shell)), osInfo_(std::move(osInfo)), registry_(std::move(registry)) {}

    std::u16string getPlatform();
    std::u16string getAppPathPart(BYTE parts);
    std::u16string getKeelbaseInstallDir();
    std::u16string getKnownFolderPath(REFKNOWNFOLDERID id);

private:
    std::shared_ptr<ShlObjAPI> shell_;
    std::shared_ptr<PathHelpersOSInfo> osInfo_;
    std::shared_ptr<RegistryAPI> registry_;
};

namespace {

enum : BYTE { kDrive = 1, kFolder = 2, kName = 4, kExtension = 8 };

constexpr size_t kDriveChars = 3;   // buffer of 4 with its terminator
constexpr size_t kPartChars = 256;  // buffers of 257 with their terminator
constexpr DWORD kImagePathChars = 260;

using TokenValue = std::function<std::u16string(PathHelpers::_Impl&)>;

const std::unordered_map<std::u16string, TokenValue>& TokenTable() {
    using Impl = PathHelpers::_Impl;
    static const std::unordered_map<std::u16string, TokenValue> table = [] {
        std::unordered_map<std::u16string, TokenValue> t;
        t[u"$(OS.Platform)"] = [](Impl& impl) { return impl.getPlatform(); };
        t[u"$(App.Binary)"] = [](Impl& impl) { return impl.getAppPathPart(kName | kExtension); };
        t[u"$(App.Name)"] = [](Impl& impl) { return impl.getAppPathPart(kName); };
        t[u"$(App.Folder)"] = [](Impl& impl) { return impl.getAppPathPart(kDrive | kFolder); };
        t[u"$(App.Path)"] = [](Impl& impl) {
            return impl.getAppPathPart(kDrive | kFolder | kName | kExtension);
        };
        t[u"$(Keelbase.InstallDir)"] = [](Impl& impl) { return impl.getKeelbaseInstallDir(); };
        const std::pair<const char16_t*, const KNOWNFOLDERID*> folders[] = {
            {u"$(FOLDERID_Profile)", &FOLDERID_Profile},
            {u"$(FOLDERID_Desktop)", &FOLDERID_Desktop},
            {u"$(FOLDERID_Documents)", &FOLDERID_Documents},
            {u"$(FOLDERID_LocalAppDataLow)", &FOLDERID_LocalAppDataLow},
            {u"$(FOLDERID_LocalAppData)", &FOLDERID_LocalAppData},
            {u"$(FOLDERID_RoamingAppData)", &FOLDERID_RoamingAppData},
            {u"$(FOLDERID_ProgramData)", &FOLDERID_ProgramData},
            {u"$(FOLDERID_ProgramFiles)", &FOLDERID_ProgramFiles},
            {u"$(FOLDERID_ProgramFilesX64)", &FOLDERID_ProgramFilesX64},
            {u"$(FOLDERID_ProgramFilesX86)", &FOLDERID_ProgramFilesX86},
            {u"$(FOLDERID_ProgramFilesCommon)", &FOLDERID_ProgramFilesCommon},
            {u"$(FOLDERID_ProgramFilesCommonX64)", &FOLDERID_ProgramFilesCommonX64},
            {u"$(FOLDERID_ProgramFilesCommonX86)", &FOLDERID_ProgramFilesCommonX86},
        };
        for (const auto& folder : folders) {
            const KNOWNFOLDERID* id = folder.second;
            t[folder.first] = [id](Impl& impl) { return impl.getKnownFolderPath(*id); };
        }
        return t;
    }();
    return table;
}

// The program's path parts, read and split once per process.
const internal::PathParts& ImagePathParts() {
    static internal::PathParts parts;
    static std::once_flag once;
    std::call_once(once, [] {
        WCHAR path[kImagePathChars] = {};
        const DWORD length = ::GetModuleFileNameW(nullptr, path, kImagePathChars);
        if (length == 0 || length >= kImagePathChars) {
            return;  // unreadable or cut: the $(App.*) tokens stay
        }
        internal::SplitPathParts(std::u16string(path, length), parts);
    });
    return parts;
}

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

}  // namespace

namespace internal {

bool SplitPathParts(const std::u16string& path, PathParts& parts) {
    PathParts split;
    size_t start = 0;
    if (path.size() >= 2 && path[1] == u':') {
        split.drive = path.substr(0, 2);
        start = 2;
    }
    size_t lastSeparator = std::u16string::npos;
    for (size_t i = start; i < path.size(); ++i) {
        if (IsSeparator(path[i])) {
            lastSeparator = i;
        }
    }
    size_t nameStart = start;
    if (lastSeparator != std::u16string::npos) {
        split.folder = path.substr(start, lastSeparator + 1 - start);
        nameStart = lastSeparator + 1;
    }
    const size_t dot = path.rfind(u'.');
    if (dot != std::u16string::npos && dot >= nameStart) {
        split.name = path.substr(nameStart, dot - nameStart);
        split.extension = path.substr(dot);
    } else {
        split.name = path.substr(nameStart);
    }
    if (split.drive.size() > kDriveChars || split.folder.size() > kPartChars ||
        split.name.size() > kPartChars || split.extension.size() > kPartChars) {
        parts = PathParts{};
        return false;
    }
    parts = std::move(split);
    return true;
}

}  // namespace internal

std::u16string PathHelpers::_Impl::getPlatform() {
    switch (osInfo_->GetPlatform()) {
        case Ambertide::internal::kPlatformWin32:
            return u"win32";
        case Ambertide::internal::kPlatformX64:
            return u"x64";
        case Ambertide::internal::kPlatformUnknown:
            return u"PlatformUnknown";
        default:
            return {};
    }
}

std::u16string PathHelpers::_Impl::getAppPathPart(BYTE flags) {
    const internal::PathParts& parts = ImagePathParts();
    std::u16string value;
    if (flags & kDrive) {
        value += parts.drive;
    }
    if (flags & kFolder) {
        value += parts.folder;
    }
    if (flags & kName) {
        value += parts.name;
    }
    if (flags & kExtension) {
        value += parts.extension;
    }
    return value;
}

std::u16string PathHelpers::_Impl::getKeelbaseInstallDir() {
    const char16_t* valueName = osInfo_->IsWow64() ? u"Install Dir32" : u"Install Dir";
    std::u16string folder;
    if (registry_->readString(u"SOFTWARE\\QUILLON\\KEELBASE", valueName, folder) !=
        MODULE_STATUS_SUCCESS) {
        return {};
    }
    return folder;
}

std::u16string PathHelpers::_Impl::getKnownFolderPath(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT result = shell_->SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::u16string value;
    if (SUCCEEDED(result) && path != nullptr) {
        value = path;
    }
    if (path != nullptr) {
        ::CoTaskMemFree(path);
    }
    return value;
}

PathHelpers::PathHelpers(std::shared_ptr<ShlObjAPI> shell,
                         std::shared_ptr<PathHelpersOSInfo> osInfo,
                         std::shared_ptr<RegistryAPI> registry)
    : impl_(std::make_shared<_Impl>(
          shell ? std::move(shell) : std::make_shared<ShlObjAPI>(),
          osInfo ? std::move(osInfo) : std::make_shared<PathHelpersOSInfo>(),
          registry ? std::move(registry) : std::make_shared<RegistryAPI>())) {}

PathHelpers::~PathHelpers() = default;

bool PathHelpers::replace(std::u16string& text) {
    const auto& table = TokenTable();
    _Impl& impl = *impl_;
    text = Ambertide::text::ReplaceTokens(text, [&](std::u16string_view token) -> std::u16string {
               const auto entry = table.find(std::u16string(token));
               return entry == table.end() ? std::u16string() : entry->second(impl);
           }).text;
    return true;
}

}  // namespace Ostrand

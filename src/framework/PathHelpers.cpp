#include "framework/PathHelpers.h"

#include <functional>
#include <unordered_map>

#include <knownfolders.h>
#include <objbase.h>

#include "foundation/text/TokenScanner.h"
#include "foundation/tokens/ModulePath.h"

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

using Ambertide::internal::kPathDrive;
using Ambertide::internal::kPathExtension;
using Ambertide::internal::kPathFolder;
using Ambertide::internal::kPathName;
using TokenValue = std::function<std::u16string(PathHelpers::_Impl&)>;

const std::unordered_map<std::u16string, TokenValue>& TokenTable() {
    using Impl = PathHelpers::_Impl;
    static const std::unordered_map<std::u16string, TokenValue> table = [] {
        std::unordered_map<std::u16string, TokenValue> t;
        t[u"$(OS.Platform)"] = [](Impl& impl) { return impl.getPlatform(); };
        t[u"$(App.Binary)"] = [](Impl& impl) {
            return impl.getAppPathPart(kPathName | kPathExtension);
        };
        t[u"$(App.Name)"] = [](Impl& impl) { return impl.getAppPathPart(kPathName); };
        t[u"$(App.Folder)"] = [](Impl& impl) {
            return impl.getAppPathPart(kPathDrive | kPathFolder);
        };
        t[u"$(App.Path)"] = [](Impl& impl) {
            return impl.getAppPathPart(kPathDrive | kPathFolder | kPathName | kPathExtension);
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

}  // namespace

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

// The process image path is read and split once per process, by the same code and into the same
// parts as the foundation's token replacer uses.
std::u16string PathHelpers::_Impl::getAppPathPart(BYTE flags) {
    return Ambertide::internal::ModulePathPartsText(flags);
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

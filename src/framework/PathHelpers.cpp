#include "framework/PathHelpers.h"

#include "foundation/ShlObjAPI.h"
#include "foundation/tokens/CommonReplacements.h"

namespace Ostrand {
namespace {

// Hands the framework's known-folder seam to the foundation's token replacer, so the known
// folders come from the seam this class was given (a test double included).
class KnownFolderShell final : public Ambertide::ShlObjAPI {
public:
    explicit KnownFolderShell(std::shared_ptr<Ostrand::ShlObjAPI> shell)
        : shell_(std::move(shell)) {}

    HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token,
                                 PWSTR* path) override {
        return shell_->SHGetKnownFolderPath(folderId, flags, token, path);
    }

private:
    std::shared_ptr<Ostrand::ShlObjAPI> shell_;
};

}  // namespace

// The built-in tokens are the foundation's; the framework adds only the module-host platform's
// install folder, as a caller token.
class PathHelpers::_Impl {
public:
    _Impl(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<PathHelpersOSInfo> osInfo,
          std::shared_ptr<RegistryAPI> registry)
        : shell_(std::make_shared<KnownFolderShell>(std::move(shell))),
          osInfo_(std::move(osInfo)),
          registry_(std::move(registry)),
          tokens_{{u"$(Keelbase.InstallDir)", [this] { return getKeelbaseInstallDir(); }}} {}

    _Impl(const _Impl&) = delete;
    _Impl& operator=(const _Impl&) = delete;

    bool replace(std::u16string& text) {
        // A replacer per call: it keeps counts of its last run, and this object may be shared.
        Ambertide::CommonReplacements replacements(shell_, osInfo_);
        return replacements.Replace(text, tokens_);
    }

private:
    std::u16string getKeelbaseInstallDir();

    std::shared_ptr<Ambertide::ShlObjAPI> shell_;
    std::shared_ptr<PathHelpersOSInfo> osInfo_;
    std::shared_ptr<RegistryAPI> registry_;
    const Ambertide::CallerTokenTable tokens_;
};

std::u16string PathHelpers::_Impl::getKeelbaseInstallDir() {
    const char16_t* valueName = osInfo_->IsWow64() ? u"Install Dir32" : u"Install Dir";
    std::u16string folder;
    if (registry_->readString(u"SOFTWARE\\QUILLON\\KEELBASE", valueName, folder) !=
        MODULE_STATUS_SUCCESS) {
        return {};
    }
    return folder;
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
    return impl_->replace(text);
}

}  // namespace Ostrand

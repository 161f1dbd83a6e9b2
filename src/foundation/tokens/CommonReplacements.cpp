/*
 * Expands $(...) tokens in a text, looking each token up first in the caller's table and then in a
 * fixed table of built-in tokens, and replacing any token found in neither with empty text. The
 * built-ins resolve lazily through _Impl, which holds the shell and OS interfaces used for known
 * folders and the platform name. After each Replace, _Impl also keeps the found and replaced
 * counts from that call, and GetCounts reads them back.
 */
#include "foundation/tokens/CommonReplacements.h"

#include <knownfolders.h>
#include <objbase.h>

#include "foundation/text/TokenScanner.h"
#include "foundation/tokens/ModulePath.h"

namespace Ambertide {
namespace {

using Impl = CommonReplacements::_Impl;
using BuiltinTokenTable = std::unordered_map<std::u16string, std::function<std::u16string(Impl&)>>;

// The flags are handed to ModulePathPartsText when the token is replaced, so the path is read on
// each use rather than when the table is built.
std::function<std::u16string(Impl&)> ImagePart(uint8_t flags) {
    return [flags](Impl& impl) { return impl.GetModulePathPart(flags); };
}

std::function<std::u16string(Impl&)> KnownFolder(const KNOWNFOLDERID& id) {
    // The id is captured by reference to the global FOLDERID constant named in the table, not
    // copied into the lambda.
    return [&id](Impl& impl) { return impl.GetKnownFolderPath(id); };
}

// The process-wide table of built-in tokens; read-only once built.
const BuiltinTokenTable& BuiltinTokens() {
    using namespace internal;
    // Built once, on first use, as a function-local static. Its keys include the $( and )
    // delimiters, so the whole token text is compared, for example u"$(App.Name)".
    static const BuiltinTokenTable table = {
        {u"$(OS.Platform)", [](Impl& impl) { return impl.GetPlatformName(); }},
        {u"$(App.Binary)", ImagePart(kPathName | kPathExtension)},
        {u"$(App.Name)", ImagePart(kPathName)},
        {u"$(App.Folder)", ImagePart(kPathDrive | kPathFolder)},
        {u"$(App.Path)", ImagePart(kPathDrive | kPathFolder | kPathName | kPathExtension)},
        {u"$(FOLDERID_Profile)", KnownFolder(FOLDERID_Profile)},
        {u"$(FOLDERID_Desktop)", KnownFolder(FOLDERID_Desktop)},
        {u"$(FOLDERID_Documents)", KnownFolder(FOLDERID_Documents)},
        {u"$(FOLDERID_LocalAppDataLow)", KnownFolder(FOLDERID_LocalAppDataLow)},
        {u"$(FOLDERID_LocalAppData)", KnownFolder(FOLDERID_LocalAppData)},
        {u"$(FOLDERID_RoamingAppData)", KnownFolder(FOLDERID_RoamingAppData)},
        {u"$(FOLDERID_ProgramData)", KnownFolder(FOLDERID_ProgramData)},
        {u"$(FOLDERID_ProgramFiles)", KnownFolder(FOLDERID_ProgramFiles)},
        {u"$(FOLDERID_ProgramFilesX64)", KnownFolder(FOLDERID_ProgramFilesX64)},
        {u"$(FOLDERID_ProgramFilesX86)", KnownFolder(FOLDERID_ProgramFilesX86)},
        {u"$(FOLDERID_ProgramFilesCommon)", KnownFolder(FOLDERID_ProgramFilesCommon)},
        {u"$(FOLDERID_ProgramFilesCommonX64)", KnownFolder(FOLDERID_ProgramFilesCommonX64)},
        {u"$(FOLDERID_ProgramFilesCommonX86)", KnownFolder(FOLDERID_ProgramFilesCommonX86)},
    };
    return table;
}

}  // namespace

Impl::_Impl(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<OSInfo> os)
    : shell_(std::move(shell)), os_(std::move(os)) {}

Impl::~_Impl() = default;

std::u16string Impl::GetPlatformName() {
    // A platform value other than the three listed yields empty text, so the token expands to
    // nothing.
    switch (os_->GetPlatform()) {
        case internal::kPlatformWin32:
            return u"win32";
        case internal::kPlatformX64:
            return u"x64";
        case internal::kPlatformUnknown:
            return u"PlatformUnknown";
        default:
            return u"";
    }
}

std::u16string Impl::GetModulePathPart(uint8_t flags) {
    return internal::ModulePathPartsText(flags);
}

std::u16string Impl::GetKnownFolderPath(REFKNOWNFOLDERID folderId) {
    PWSTR path = nullptr;
    // Flags 0 and a null token handle ask for the current user's folder with default behaviour. On
    // failure the text stays empty, and the token expands to nothing.
    const HRESULT hr = shell_->SHGetKnownFolderPath(folderId, 0, nullptr, &path);
    std::u16string text;
    if (SUCCEEDED(hr) && path != nullptr) {
        text = path;
    }
    // The shell may hand back a buffer even on failure; it is ours to free either way.
    CoTaskMemFree(path);
    return text;
}

// A null shell or os is replaced by a default-constructed one, so _Impl never holds a null
// interface.
CommonReplacements::CommonReplacements(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<OSInfo> os)
    : impl_(std::make_shared<_Impl>(shell ? std::move(shell) : std::make_shared<ShlObjAPI>(),
                                    os ? std::move(os) : std::make_shared<OSInfo>())) {}

CommonReplacements::~CommonReplacements() = default;

bool CommonReplacements::Replace(std::u16string& text, const CallerTokenTable& tokens) {
    const BuiltinTokenTable& builtins = BuiltinTokens();
    // Built in a local and stored at the end, so a throwing caller function leaves the text and
    // the counts untouched.
    Ambertide::text::TokenReplacement result =
        Ambertide::text::ReplaceTokens(text, [&](std::u16string_view token) -> std::u16string {
            // The maps are keyed by std::u16string, so the view is copied into a key before
            // lookup.
            const std::u16string key(token);
            // Caller entries are checked first, so a caller entry named u"$(App.Name)" wins over
            // the built-in one.
            if (const auto caller = tokens.find(key); caller != tokens.end()) {
                return caller->second();
            }
            if (const auto builtin = builtins.find(key); builtin != builtins.end()) {
                return builtin->second(*impl_);
            }
            return u"";
        });
    text = std::move(result.text);
    // The counts are overwritten rather than added to, so GetCounts reports only the most recent
    // Replace.
    impl_->found = result.found;
    impl_->replaced = result.replaced;
    return true;
}

bool CommonReplacements::Replace(std::u16string& text) {
    // An empty caller table leaves only the built-in tokens to apply.
    return Replace(text, CallerTokenTable());
}

std::pair<uint64_t, uint64_t> CommonReplacements::GetCounts() {
    return {impl_->found, impl_->replaced};
}

}  // namespace Ambertide

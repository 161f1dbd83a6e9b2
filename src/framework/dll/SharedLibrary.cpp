/*
 * Loads one platform library in the constructor and frees it in the destructor. Construction runs
 * loadLibrary (token replacement, search, block test, load) and then importFunctions. A failure in
 * either throws; an import failure frees the module first. isBlocked compares the file's version
 * text with a registry value of that name under the library's block-list key. module_ and
 * functions_ are cleared together on unload.
 */
#include "framework/dll/SharedLibrary.h"

#include <algorithm>
#include <array>

#include "diagnostics/ETWLogging.h"
#include "foundation/registry/CObfuscatedRegKey.h"
#include "framework/Guard.h"
#include "framework/ModuleException.h"

namespace Ostrand {
namespace {

constexpr char16_t kBlockListKey[] = u"SOFTWARE\\Quillon\\Keelbase\\List\\";

// Only ASCII A–Z are lowered; every other character is kept as it is.
std::u16string Lowered(std::u16string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    });
    return text;
}

// The platform's own libraries, in lower case: never checked against the block list.
bool IsExempt(const std::u16string& loweredName) {
    static const std::array<std::u16string, 4> exempt = {u"wrenlock.so", u"mossgrove.so",
                                                         u"brantock.so", u"tidewire.so"};
    // Compared after lowering, so any capitalization of these four names is exempt.
    return std::find(exempt.begin(), exempt.end(), loweredName) != exempt.end();
}

}  // namespace

SharedLibrary::SharedLibrary(const LibraryInfo& library, std::shared_ptr<DllLoader> loader,
                             std::shared_ptr<PathHelpers> replacer,
                             std::shared_ptr<PathSearch> pathSearch,
                             std::shared_ptr<Ambertide::FileVersionInfo> versionInfo,
                             std::shared_ptr<Ambertide::CRegKey> blockListKey)
    : name_(library.name),
      searchPaths_(library.searchPaths),
      loader_(loader ? std::move(loader) : std::make_shared<DllLoader>()),
      replacer_(replacer ? std::move(replacer) : std::make_shared<PathHelpers>()),
      pathSearch_(pathSearch ? std::move(pathSearch) : std::make_shared<PathSearch>()),
      blockListKey_(std::move(blockListKey)),
      versionInfo_(std::move(versionInfo)) {
    // On a load failure module_ is null (loadLibrary resets it), so there is nothing to free
    // before throwing.
    if (loadLibrary() != MODULE_STATUS_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::SharedLibrary::SharedLibrary",
                u"Failed to load library: %ls. Throwing ModuleException.", name_.c_str());
        throw ModuleException("Failed to load library");
    }
    if (importFunctions() != MODULE_STATUS_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::SharedLibrary::SharedLibrary",
                u"Failed to import functions from library: %ls. Throwing ModuleException.",
                name_.c_str());
        // A throwing constructor never runs the destructor, so the module loaded above is freed
        // here before the throw.
        unloadLibrary();
        throw ModuleException("Failed to import functions from library");
    }
}

SharedLibrary::~SharedLibrary() {
    unloadLibrary();
}

const SharedLibrary::Functions* SharedLibrary::getFunctions() {
    return &functions_;
}

ModuleStatus SharedLibrary::loadLibrary() {
    // Tokens are replaced in place, so searchPaths() reports the resolved folders. One folder that
    // fails stops the load before any search.
    for (std::u16string& path : searchPaths_) {
        if (!replacer_->replace(path)) {
            ZEL_LOG(ETWLogging::LevelError, u"Ostrand::SharedLibrary::loadLibrary",
                    u"Failed to resolve file path, %ls, for library: %ls.", path.c_str(),
                    name_.c_str());
            return MODULE_STATUS_NOT_FOUND;
        }
    }
    pathSearch_->addSearchPaths(searchPaths_);
    std::u16string folder;
    if (!pathSearch_->findFilePath(name_, folder)) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::SharedLibrary::loadLibrary",
                u"Failed to find valid path for library: %ls.", name_.c_str());
        return MODULE_STATUS_NOT_FOUND;
    }
    ZEL_LOG(ETWLogging::LevelNormal, u"Ostrand::SharedLibrary::loadLibrary",
            u"Loading %ls from %ls.", name_.c_str(), folder.c_str());
    const std::u16string fullPath = folder + u"\\" + name_;
    // The block test runs after the file is found but before it is loaded, so a blocked version is
    // never brought into the process.
    if (isBlocked(folder, name_)) {
        ZEL_LOG(ETWLogging::LevelInformation, u"Ostrand::SharedLibrary::loadLibrary",
                u"Blocked library: %ls.", fullPath.c_str());
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    if (!loader_->loadDLL(fullPath, &module_)) {
        // A failed load may have written to module_; it is reset so the unload path sees nothing
        // to free.
        module_ = nullptr;
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::SharedLibrary::loadLibrary",
                u"Failed to load library: %ls.", name_.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

bool SharedLibrary::isBlocked(const std::u16string& folder, const std::u16string& fileName) {
    if (folder.empty() || fileName.empty()) {
        return false;
    }
    const std::u16string loweredName = Lowered(fileName);
    if (IsExempt(loweredName)) {
        return false;
    }
    // The version record is read from the file as it is named: on this machine file names are
    // case-sensitive, so a lower-cased path would miss the file and let any version through.
    auto version = versionInfo_ ? versionInfo_ : std::make_shared<Ambertide::FileVersionInfo>();
    // A file without a readable version record counts as not blocked.
    if (!version->Load(folder + u"\\" + fileName)) {
        return false;
    }
    const std::u16string versionText = version->QueryValue(u"FileVersion");
    std::shared_ptr<Ambertide::CRegKey> key = blockListKey_;
    if (!key) {
        key = std::make_shared<Ambertide::CObfuscatedRegKey>();
    }
    const std::u16string keyPath = kBlockListKey + loweredName;
    // A missing key means no blocked versions for this file.
    if (key->Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) != ERROR_SUCCESS) {
        return false;
    }
    std::u16string data;
    key->QueryString(versionText.c_str(), data);  // a failed read leaves the data empty
    return data == versionText;
}

FARPROC SharedLibrary::getOptionalFunction(const char* name) {
    // Before a load or after an unload there is no module to search.
    return module_ != nullptr ? loader_->getProcAddress(module_, name) : nullptr;
}

ModuleStatus SharedLibrary::importFunctions() {
    // Every entry is required: the first one missing stops the import and fails construction.
    // Slots bound before it stay set until unloadLibrary clears them.
    const std::pair<const char*, FARPROC*> entries[] = {
        {"CreateObject", &functions_.createObject},
        {"ReleaseObject", &functions_.releaseObject},
        {"GetVersionStr", &functions_.getVersionStr},
        {"GetVersionNum", &functions_.getVersionNum},
    };
    for (const auto& [function, slot] : entries) {
        *slot = loader_->getProcAddress(module_, function);
        if (*slot == nullptr) {
            ZEL_LOG(ETWLogging::LevelError, u"Ostrand::SharedLibrary::importFunctions",
                    u"Failed to load %hs function from library: %ls.", function, name_.c_str());
            return MODULE_STATUS_NOT_FOUND;
        }
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus SharedLibrary::unloadLibrary() {
    // Also runs from the destructor, so the guard keeps a throwing seam from escaping it.
    return guardedCall(u"Ostrand::SharedLibrary::unloadLibrary", [&]() -> ModuleStatus {
        if (module_ == nullptr) {
            return MODULE_STATUS_SUCCESS;
        }
        // When freeing fails, module_ and the entry points are kept as they were.
        if (!loader_->freeLibrary(module_)) {
            ZEL_LOG(ETWLogging::LevelError, u"Ostrand::SharedLibrary::unloadLibrary",
                    u"Failed to free library: %ls.", name_.c_str());
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        module_ = nullptr;
        functions_ = Functions{};
        return MODULE_STATUS_SUCCESS;
    });
}

}  // namespace Ostrand

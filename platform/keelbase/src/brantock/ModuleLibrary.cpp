/*
 * Loads module libraries and holds their entry tables. MakeDefaultLibraryLoader gives a loader
 * that checks a library's signature before loading it. ModuleLibrary::Open takes a loader and an
 * absolute path, loads the library and resolves its four exports. It then asks CreateObject for
 * the table of BRANTOCK_MODULE_INTERFACE_VERSION and keeps the library only when all eight
 * required entries are set. The object keeps its loader so the destructor can close the library.
 */
#include "brantock/ModuleLibrary.h"

#include <dlfcn.h>

#include <cstdio>

#include "brantock/Log.h"
#include "loader/Loader.h"
#include "trust/Verify.h"

namespace brantock {
namespace {

// Formats the code as 0x and eight upper-case hex digits, so 5 becomes "0x00000005"; the buffer
// holds those ten characters and the terminator.
std::string HResultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Opens a module library only when its signature is trusted. The file is opened once; the
// signature check reads that open file and the library is loaded from the same descriptor, so
// the file cannot be swapped between check and load.
class SignedLibraryLoader : public LibraryLoader {
public:
    void* Open(const std::string& path, std::string& error) override {
        // trust lives outside the callback so that a refusal is reported as an untrusted
        // signature, not as the access-denied load error the callback returns.
        HRESULT trust = S_OK;
        const win32::Result<void*> library =
            win32::LoadLibraryFromPath(path, [&](const std::string& opened) -> DWORD {
                trust = win32::trust::VerifyFileSignature(opened);
                return FAILED(trust) ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : ERROR_SUCCESS;
            });
        if (FAILED(trust)) {
            error = "its signature is not trusted (" + HResultText(trust) + ")";
            return nullptr;
        }
        if (!library.ok()) {
            error =
                "the library cannot be loaded (Win32 error " + std::to_string(library.error) + ")";
            return nullptr;
        }
        return library.value;
    }
    void* Symbol(void* library, const char* name) override { return ::dlsym(library, name); }
    void Close(void* library) override {
        // A failed release is only logged, because Close returns nothing to its caller.
        const win32::Result<bool> released = win32::ReleaseModule(library);
        if (!released.ok()) {
            Log(LogLevel::Warning, "a module library could not be released: error %u",
                unsigned(released.error));
        }
    }
};

}  // namespace

std::shared_ptr<LibraryLoader> MakeDefaultLibraryLoader() {
    return std::make_shared<SignedLibraryLoader>();
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::Open(std::shared_ptr<LibraryLoader> loader,
                                                   const std::string& path) {
    // Only an exact path: a bare name would make the loader search its own folders.
    if (path.empty() || path[0] != '/') {
        Log(LogLevel::Error, "module library path is not absolute: \"%s\"", path.c_str());
        return nullptr;
    }
    std::string error;
    void* library = loader->Open(path, error);
    if (library == nullptr) {
        Log(LogLevel::Error, "cannot load module library %s: %s", path.c_str(), error.c_str());
        return nullptr;
    }
    // From here on, an early return destroys self, and its destructor closes the library.
    std::unique_ptr<ModuleLibrary> self(new ModuleLibrary());
    self->loader_ = std::move(loader);
    self->path_ = path;
    self->library_ = library;

    using CreateObjectFn = const void* (*)(uint32_t);
    using GetVersionNumFn = uint32_t (*)();
    auto create = reinterpret_cast<CreateObjectFn>(self->loader_->Symbol(library, "CreateObject"));
    auto release =
        reinterpret_cast<void (*)(const void*)>(self->loader_->Symbol(library, "ReleaseObject"));
    auto versionNum =
        reinterpret_cast<GetVersionNumFn>(self->loader_->Symbol(library, "GetVersionNum"));
    // GetVersionStr is only checked for presence; GetVersionNum is called only for the debug line.
    void* versionStr = self->loader_->Symbol(library, "GetVersionStr");
    if (create == nullptr || release == nullptr || versionNum == nullptr || versionStr == nullptr) {
        Log(LogLevel::Error, "module library %s lacks the module exports", path.c_str());
        return nullptr;
    }
    self->release_ = release;
    self->table_ =
        static_cast<const BrantockModuleFunctions*>(create(BRANTOCK_MODULE_INTERFACE_VERSION));
    // If the table is non-null but incomplete, the destructor still passes it to ReleaseObject
    // before closing the library.
    const BrantockModuleFunctions* table = self->table_;
    if (table == nullptr || table->newModule == nullptr || table->destroyModule == nullptr ||
        table->initializeModule == nullptr || table->startModule == nullptr ||
        table->stopModule == nullptr || table->uninitializeModule == nullptr ||
        table->directMessage == nullptr || table->initializeModuleV2 == nullptr) {
        Log(LogLevel::Error, "module library %s returned no complete entry table", path.c_str());
        return nullptr;
    }
    Log(LogLevel::Debug, "loaded module library %s, version %u", path.c_str(), versionNum());
    return self;
}

// The table is released first, while the library that provides ReleaseObject is still loaded;
// closing the library first would unload that code.
ModuleLibrary::~ModuleLibrary() {
    if (table_ != nullptr && release_ != nullptr) {
        release_(table_);
    }
    if (library_ != nullptr) {
        loader_->Close(library_);
    }
}

}  // namespace brantock

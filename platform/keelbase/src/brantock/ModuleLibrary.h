// One loaded module library: its four exports and the entry table its CreateObject returned.
// Libraries are opened through a LibraryLoader, by exact path only; the default loader refuses
// a library whose signature is missing, broken or not trusted by the machine.
#pragma once

#include <memory>
#include <string>

#include "Brantock.h"

namespace brantock {

// How module libraries are opened. The default opens the file at the exact path it is given
// and loads it only when its signature is trusted (checked on the very file it loads).
class LibraryLoader {
public:
    virtual ~LibraryLoader() = default;
    // The opened library, or null (with the reason in `error`).
    virtual void* Open(const std::string& path, std::string& error) = 0;
    virtual void* Symbol(void* library, const char* name) = 0;
    virtual void Close(void* library) = 0;
};

std::shared_ptr<LibraryLoader> MakeDefaultLibraryLoader();

class ModuleLibrary {
public:
    // Opens the library at `path` (which must be absolute), resolves the four exports and asks
    // CreateObject for the entry table; null (logged) when any step fails.
    static std::unique_ptr<ModuleLibrary> Open(std::shared_ptr<LibraryLoader> loader,
                                               const std::string& path);
    // Hands the table back (ReleaseObject) and closes the library.
    ~ModuleLibrary();

    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    const BrantockModuleFunctions& Table() const { return *table_; }
    const std::string& Path() const { return path_; }

private:
    ModuleLibrary() = default;

    std::shared_ptr<LibraryLoader> loader_;
    std::string path_;
    void* library_ = nullptr;
    void (*release_)(const void*) = nullptr;
    const BrantockModuleFunctions* table_ = nullptr;
};

}  // namespace brantock

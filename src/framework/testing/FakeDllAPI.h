// A library seam for tests: files are "trusted" or not by path, modules are fake handles, and
// exports are addresses the test chooses. Records every call.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/wrappers/DllAPI.h"

namespace Ostrand::testing {

// A handle is the address of its path's key in libraries_. Each known path therefore keeps one
// handle for the fake's lifetime, and the handle of an unknown path is null.
class FakeDllAPI : public DllAPI {
public:
    // A file that loads (passes the trust check) with these exports.
    void addLibrary(const std::u16string& path, std::map<std::string, FARPROC> exports) {
        // Replacing a path's exports keeps its map key, and so its handle.
        libraries_[path] = std::move(exports);
    }
    // A module the process holds already (loaded by someone else).
    void addLoaded(const std::u16string& path, std::map<std::string, FARPROC> exports) {
        addLibrary(path, std::move(exports));
        // loaded_ lets getModuleHandle and getModuleHandleEx find the path; addLibrary also makes
        // it loadable and trusted.
        loaded_.insert(path);
    }
    void throwOnGetProcAddress(bool value) { throwOnGetProcAddress_ = value; }
    void failFree(bool value) { failFree_ = value; }

    bool loadLibrary(LPCWSTR path, HMODULE* module) override {
        std::lock_guard<std::mutex> lock(lock_);
        // Every attempt is recorded, including paths that fail to load.
        trustedLoads.emplace_back(path);
        auto it = libraries_.find(path);
        *module = it == libraries_.end() ? nullptr : handleOf(it->first);
        if (*module != nullptr) {
            // references counts successful loads and handle acquisitions minus successful frees
            // per path, and goes negative when frees outnumber them.
            ++references[path];
        }
        return *module != nullptr;
    }
    FARPROC getProcAddress(HMODULE module, LPCSTR name) override {
        // The throw comes before the lock, so a throwing seam never leaves the mutex held.
        if (throwOnGetProcAddress_) {
            throw std::runtime_error("fake seam failure");
        }
        std::lock_guard<std::mutex> lock(lock_);
        for (auto& [path, exports] : libraries_) {
            if (handleOf(path) == module) {
                auto e = exports.find(name);
                return e == exports.end() ? nullptr : e->second;
            }
        }
        return nullptr;
    }
    bool isFileTrusted(LPCWSTR path) override {
        std::lock_guard<std::mutex> lock(lock_);
        return libraries_.count(path) != 0;
    }
    bool freeLibrary(HMODULE module) override {
        std::lock_guard<std::mutex> lock(lock_);
        frees.push_back(module);
        // A failing free is still recorded in frees, but it leaves references unchanged.
        if (failFree_) {
            return false;
        }
        for (auto& [path, exports] : libraries_) {
            if (handleOf(path) == module) {
                --references[path];
            }
        }
        return true;
    }
    HMODULE getModuleHandle(LPCWSTR name) override {
        std::lock_guard<std::mutex> lock(lock_);
        handleQueries.emplace_back(name);
        return loaded_.count(name) == 0 ? nullptr : handleOf(*loaded_.find(name));
    }
    bool getModuleHandleEx(DWORD flags, LPCWSTR name, HMODULE* module) override {
        std::lock_guard<std::mutex> lock(lock_);
        handleQueries.emplace_back(name);
        // Only flags 0 is accepted; any other flag value makes the call fail, also for loaded
        // paths.
        if (flags != 0 || loaded_.count(name) == 0) {
            return false;
        }
        *module = handleOf(*loaded_.find(name));
        // Like the real call with flags 0, a success adds a reference; getModuleHandle adds none.
        ++references[name];
        return true;
    }

    // A stable fake handle per path.
    HMODULE handleOf(const std::u16string& path) {
        auto it = libraries_.find(path);
        // Map nodes don't move and libraries_ is never erased, so the key's address stays valid as
        // a handle.
        return it == libraries_.end()
                   ? nullptr
                   : reinterpret_cast<HMODULE>(const_cast<std::u16string*>(&it->first));
    }

    // Public logs of the calls: load attempts in order, names asked of both handle lookups, and
    // every handle passed to freeLibrary.
    std::vector<std::u16string> trustedLoads;
    std::vector<std::u16string> handleQueries;
    std::vector<HMODULE> frees;
    std::map<std::u16string, int> references;

private:
    std::mutex lock_;
    std::map<std::u16string, std::map<std::string, FARPROC>> libraries_;
    std::set<std::u16string> loaded_;
    bool throwOnGetProcAddress_ = false;
    bool failFree_ = false;
};

}  // namespace Ostrand::testing

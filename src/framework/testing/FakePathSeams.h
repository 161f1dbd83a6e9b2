// Test doubles of the seams below path search and token replacement: a file seam that knows a
// set of files, a registry seam over a map, a known-folder seam over a map and an OS probe with
// a fixed platform.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <objbase.h>

#include "framework/ShlObjAPI.h"
#include "framework/PathAPI.h"
#include "framework/PathHelpers.h"
#include "framework/RegistryAPI.h"

namespace Ostrand::testing {

// Answers isFile from a fixed set and records each queried path in checked, in call order.
class FakePathAPI : public PathAPI {
public:
    explicit FakePathAPI(std::set<std::u16string> files = {}) : files_(std::move(files)) {}
    bool isFile(LPCWSTR path) override {
        std::lock_guard<std::mutex> lock(lock_);
        checked.emplace_back(path);
        return files_.count(path) != 0;
    }
    std::vector<std::u16string> checked;

private:
    std::mutex lock_;
    std::set<std::u16string> files_;
};

class FakeRegistryAPI : public RegistryAPI {
public:
    void set(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
        // Unlike readString, set takes no lock; call it before the seam is shared between threads.
        strings_[{key, name}] = value;
    }
    ModuleStatus readString(const std::u16string& key, const std::u16string& name,
                            std::u16string& value) override {
        std::lock_guard<std::mutex> lock(lock_);
        reads.emplace_back(key, name);
        auto it = strings_.find({key, name});
        if (it == strings_.end()) {
            // A missing key or value name fails with MODULE_STATUS_UNSUCCESSFUL and leaves value
            // unchanged.
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        value = it->second;
        return MODULE_STATUS_SUCCESS;
    }
    std::vector<std::pair<std::u16string, std::u16string>> reads;

private:
    std::mutex lock_;
    std::map<std::pair<std::u16string, std::u16string>, std::u16string> strings_;
};

class FakeShlObjAPI : public ShlObjAPI {
public:
    // `result` is returned; `path` (when not null) is handed out in task memory either way.
    void set(const GUID& id, HRESULT result, const char16_t* path) {
        // hasPath tells a null path from an empty one, so an entry can hand out an empty string or
        // no string at all.
        folders_[key(id)] = {result, path != nullptr ? std::u16string(path) : std::u16string(),
                             path != nullptr};
    }
    HRESULT SHGetKnownFolderPath(REFGUID id, DWORD, HANDLE, PWSTR* path) override {
        std::lock_guard<std::mutex> lock(lock_);
        *path = nullptr;
        auto it = folders_.find(key(id));
        if (it == folders_.end()) {
            return E_FAIL;
        }
        if (it->second.hasPath) {
            const auto& text = it->second.path;
            *path = static_cast<PWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
            std::memcpy(*path, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        }
        // The stored result is returned even when a path was handed out, so a failing HRESULT can
        // come with allocated text.
        return it->second.result;
    }

private:
    struct Folder {
        HRESULT result;
        std::u16string path;
        bool hasPath;
    };
    static std::string key(const GUID& id) {
        // The GUID's raw bytes serve as the map key, so two GUIDs match only when all their bytes
        // are equal.
        return std::string(reinterpret_cast<const char*>(&id), sizeof id);
    }
    std::mutex lock_;
    std::map<std::string, Folder> folders_;
};

class FakeOSInfo : public PathHelpersOSInfo {
public:
    // Reports a fixed platform and WOW64 flag, so path search can be run as if on a chosen
    // platform.
    explicit FakeOSInfo(DWORD platform, bool wow64 = false) : platform_(platform), wow64_(wow64) {}
    DWORD GetPlatform() override { return platform_; }
    bool IsWow64() override { return wow64_; }

private:
    DWORD platform_;
    bool wow64_;
};

}  // namespace Ostrand::testing

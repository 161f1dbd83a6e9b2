/*
 * Implements the registry with one mutex guarding two structures: hives_, which maps a lower-cased
 * name to its open hive, and closedToReaders_, the names that acquire must turn away. A hive's
 * useCount counts the readers holding it; here it is raised and lowered under the mutex, and
 * detaching refuses while it is above zero. Every name passes through Lower before lookup, so
 * attach, acquire, release and detach agree on the key whatever case the callers use.
 */
#include "modules/vault/store/MessageHiveRegistry.h"

#include "foundation/FileSystemFunctions.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"

messageHiveRegistry& messageHiveRegistry::instance() {
    // A function-local static is constructed once, thread-safely, on the first call.
    static messageHiveRegistry registry;
    return registry;
}

messageHiveRegistry::messageHiveRegistry(VaultAuditParts parts) : parts_(std::move(parts)) {}

messageHiveRegistry::~messageHiveRegistry() {
    detachAll();
}

std::string messageHiveRegistry::Lower(const std::string& name) {
    return helper::ToLowerA(name);
}

DWORD messageHiveRegistry::attach(const std::string& name, const std::u16string& path) {
    const std::string utf8Path = helper::ToUTF8(path);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = Lower(name);
    if (hives_.count(key) != 0) {
        return kErrorHiveAttached;
    }
    // The database opens the file by its name: only this process's own regular file, checked
    // without following a link or blocking, is given to it.
    if (const DWORD refused = Ambertide::CheckOwnFile(path.c_str()); refused != 0) {
        return refused;
    }
    // The hive is opened while the mutex is held, so a concurrent attach of the same name waits
    // and then finds the name taken. A failed open is closed and never enters the map.
    auto hive = std::make_shared<CVessoryImpl>(std::make_shared<VessoryDatabase>(), parts_);
    const DWORD error = hive->Open(utf8Path);
    if (error != 0) {
        hive->Close();
        return error;
    }
    hives_.emplace(key, std::move(hive));
    return 0;
}

DWORD messageHiveRegistry::detach(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return DetachLocked(Lower(name));
}

DWORD messageHiveRegistry::detachForReplacement(const std::string& name) {
    const std::string key = Lower(name);
    std::lock_guard<std::mutex> lock(mutex_);
    if (hives_.count(key) == 0) {
        return kErrorHiveNotAttached;
    }
    // The name is marked before the detach is tried. If readers still hold the hive and 170 comes
    // back, the mark stays and keeps new readers out for the next attempt. On success,
    // DetachLocked erases the mark.
    closedToReaders_.insert(key);
    return DetachLocked(key);
}

void messageHiveRegistry::reopenToReaders(const std::string& name) {
    const std::string key = Lower(name);
    std::lock_guard<std::mutex> lock(mutex_);
    closedToReaders_.erase(key);
}

DWORD messageHiveRegistry::DetachLocked(const std::string& key) {
    const auto found = hives_.find(key);
    if (found == hives_.end()) {
        return kErrorHiveNotAttached;
    }
    if (found->second->useCount.load() > 0) {
        return kErrorHiveBusy;
    }
    auto hive = std::move(found->second);
    hives_.erase(found);
    closedToReaders_.erase(key);
    hive->Close();
    return 0;
}

std::shared_ptr<CVessoryImpl> messageHiveRegistry::acquire(const std::string& name) {
    const std::string key = Lower(name);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = hives_.find(key);
    if (found == hives_.end() || closedToReaders_.count(key) != 0) {
        return nullptr;
    }
    ++found->second->useCount;
    return found->second;
}

DWORD messageHiveRegistry::release(const std::string& name,
                                   const std::shared_ptr<CVessoryImpl>& hive) {
    const std::string key = Lower(name);
    std::lock_guard<std::mutex> lock(mutex_);
    if (hive) {
        --hive->useCount;
    }
    const auto found = hives_.find(key);
    // The count is lowered first. The pointer comparison then tells a hive that was detached, or
    // replaced by a new one under the same name, apart from the one still attached.
    return hive && found != hives_.end() && found->second == hive ? 0 : kErrorHiveNotAttached;
}

void messageHiveRegistry::detachAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, hive] : hives_) {
        // A held hive keeps its database open for its readers; the last reference closes it.
        if (hive->useCount.load() == 0) {
            hive->Close();
        }
    }
    hives_.clear();
    closedToReaders_.clear();
}

/*
 * Keeps one process-wide table that maps HINTERNET values to the InternetObject each one names,
 * with every access under the table's single mutex. AddHandle picks the next key, stores the
 * object under it and returns the key as the handle. FindHandle hands out a shared owner, so the
 * object outlives its removal while a caller still holds it. Closing takes two calls:
 * BeginCloseHandle marks the entry and returns its object only to the first caller, then
 * RemoveHandle erases it. The same file holds InternetObject's locked settings accessors and the
 * Notify filter.
 */
#include "http/HttpHandles.h"

#include <unordered_map>

namespace win32::http {

namespace {

struct Entry {
    std::shared_ptr<InternetObject> object;
    // Set by BeginCloseHandle; FindHandle ignores it, but a second BeginCloseHandle on the entry
    // returns null.
    bool closing = false;
};

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Entry> entries;
    // Only ever incremented, so no key repeats; the first handle is 0x10000 + 4 * 1 = 0x10004.
    uintptr_t next = 1;
};

HandleTable& Table() {
    static auto* table = new HandleTable();  // outlives every static user at exit
    return *table;
}

// Handle values are small multiples of 4 above a base, so that they are never null, never
// INVALID_HANDLE_VALUE and never reused within a process.
constexpr uintptr_t kHandleBase = 0x10000;

uintptr_t Key(HINTERNET handle) {
    return reinterpret_cast<uintptr_t>(handle);
}

}  // namespace

HandleSettings InternetObject::Settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void InternetObject::UpdateSettings(const std::function<void(HandleSettings&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(settings_);
}

void InternetObject::Notify(DWORD status, void* info, DWORD length) {
    // The settings are copied under the lock and the callback runs after it is released, so a
    // callback that calls UpdateSettings on this object does not block on the non-recursive mutex.
    const HandleSettings settings = Settings();
    // The flags are a bitmask: the status is delivered only if it shares a bit with them.
    if (settings.callback == nullptr || (settings.notificationFlags & status) == 0) {
        return;
    }
    settings.callback(handle_, Context(), status, info, length);
}

HINTERNET AddHandle(std::shared_ptr<InternetObject> object) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const uintptr_t key = kHandleBase + 4 * table.next++;
    auto handle = reinterpret_cast<HINTERNET>(key);
    // The handle is set while the table lock is held and before the entry exists, so anyone who
    // finds the entry also sees its handle.
    object->set_handle(handle);
    table.entries.emplace(key, Entry{std::move(object), false});
    return handle;
}

std::shared_ptr<InternetObject> FindHandle(HINTERNET handle) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(Key(handle));
    return it == table.entries.end() ? nullptr : it->second.object;
}

std::shared_ptr<InternetObject> BeginCloseHandle(HINTERNET handle) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(Key(handle));
    if (it == table.entries.end() || it->second.closing) {
        return nullptr;
    }
    it->second.closing = true;
    return it->second.object;
}

bool RemoveHandle(HINTERNET handle) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // False for a handle that was never added or has already been removed.
    return table.entries.erase(Key(handle)) == 1;
}

}  // namespace win32::http

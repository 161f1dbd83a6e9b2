/*
 * Keeps a process-wide, mutex-guarded map from numeric handle values to shared, immutable
 * KeyObjects. RegisterHandle hands out the next value, FindHandle and ReplaceHandle look it up,
 * and CloseHandle erases it. Every call goes through TheTable, so each call works on the same map.
 */
#include "registry/Handles.h"

#include <mutex>
#include <unordered_map>

#include "winreg.h"

namespace win32::registry {

namespace {
struct Table {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<const KeyObject>> open;
    // Values start here and grow by 4 per registration: the first handle is 0x1000, the second
    // 0x1004.
    uintptr_t next = 0x1000;
};
Table& TheTable() {
    static Table* table = new Table;  // outlives every static destructor that may close keys
    return *table;
}
}  // namespace

HKEY RegisterHandle(KeyObject key) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    uintptr_t value = t.next;
    t.next += 4;
    t.open.emplace(value, std::make_shared<const KeyObject>(std::move(key)));
    return reinterpret_cast<HKEY>(value);
}

std::shared_ptr<const KeyObject> FindHandle(HKEY key) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.open.find(reinterpret_cast<uintptr_t>(key));
    // Returns a copy of the shared pointer, so a caller keeps its object even if the handle is
    // closed or replaced afterwards.
    return it == t.open.end() ? nullptr : it->second;
}

bool CloseHandle(HKEY key) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    // False for a value never registered or already closed.
    return t.open.erase(reinterpret_cast<uintptr_t>(key)) == 1;
}

bool ReplaceHandle(HKEY key, KeyObject object) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.open.find(reinterpret_cast<uintptr_t>(key));
    if (it == t.open.end()) {
        return false;
    }
    // Pointers that FindHandle returned earlier still hold the old object; only later lookups see
    // the new one.
    it->second = std::make_shared<const KeyObject>(std::move(object));
    return true;
}

bool IsPredefined(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
}

}  // namespace win32::registry

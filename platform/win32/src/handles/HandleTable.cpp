#include "handles/HandleTable.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace win32 {
namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> entries;
    uintptr_t next = kFirstKernelHandle;
    std::vector<ForeignHandleCloser> closers;
};

Table& TheTable() {
    // Never destroyed: handles may be closed by static destructors of other libraries.
    static Table* table = new Table;
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    // Values are reused only after the whole range has been handed out once.
    for (;;) {
        const uintptr_t value = t.next;
        t.next = t.next >= kLastKernelHandle ? kFirstKernelHandle : t.next + 4;
        if (t.entries.emplace(value, object).second) {
            return reinterpret_cast<HANDLE>(value);
        }
    }
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.entries.end() ? nullptr : it->second;
}

Result<std::shared_ptr<KernelObject>> LookupHandleOfType(HANDLE handle, ObjectType type) {
    auto object = LookupHandle(handle);
    if (!object || object->Type() != type) {
        return Result<std::shared_ptr<KernelObject>>::Fail(ERROR_INVALID_HANDLE);
    }
    return Result<std::shared_ptr<KernelObject>>::Ok(std::move(object));
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) {
        return nullptr;
    }
    auto object = std::move(it->second);
    t.entries.erase(it);
    return object;
}

void RegisterForeignHandleCloser(ForeignHandleCloser closer) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    t.closers.push_back(closer);
}

DWORD CloseAnyHandle(HANDLE handle) {
    {
        // The object is released outside the table lock: releasing a named object takes the
        // namespace lock and may take a while.
        auto object = RemoveHandle(handle);
        if (object) {
            return ERROR_SUCCESS;
        }
    }
    std::vector<ForeignHandleCloser> closers;
    {
        Table& t = TheTable();
        std::lock_guard<std::mutex> guard(t.lock);
        closers = t.closers;
    }
    for (auto closer : closers) {
        DWORD error = ERROR_SUCCESS;
        if (closer(handle, &error)) {
            return error;
        }
    }
    return ERROR_INVALID_HANDLE;
}

}  // namespace win32

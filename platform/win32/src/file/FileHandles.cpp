#include "file/FileHandles.h"

#include <unistd.h>

#include <unordered_map>
#include <variant>

#include "errhandlingapi.h"

namespace win32 {
namespace {

// Handle values are multiples of 4, as on Windows, in a range of their own so that a file
// handle is never mistaken for another table's handle.
constexpr uintptr_t kHandleBase = 0x46000000;
constexpr uintptr_t kHandleSlots = 0x00400000;

using HandleEntry = std::variant<std::shared_ptr<OpenFile>, std::shared_ptr<FindSearch>>;

struct Table {
    std::mutex lock;
    std::unordered_map<uintptr_t, HandleEntry> entries;
    uintptr_t nextSlot = 1;
};

Table& TheTable() {
    static Table* table = new Table();  // never destroyed: handles may be closed during exit
    return *table;
}

HANDLE Add(HandleEntry entry) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.entries.size() >= kHandleSlots - 1) {
        return nullptr;
    }
    // Values are handed out in turn, so a closed handle's value is not reused at once.
    for (;;) {
        const uintptr_t slot = t.nextSlot;
        t.nextSlot = t.nextSlot + 1 >= kHandleSlots ? 1 : t.nextSlot + 1;
        const uintptr_t value = kHandleBase + slot * 4;
        if (t.entries.emplace(value, entry).second) {
            return reinterpret_cast<HANDLE>(value);
        }
    }
}

template <typename T>
std::shared_ptr<T> Lookup(HANDLE handle) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    const auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) {
        return nullptr;
    }
    const auto* found = std::get_if<std::shared_ptr<T>>(&it->second);
    return found == nullptr ? nullptr : *found;
}

template <typename T>
DWORD Remove(HANDLE handle) {
    HandleEntry removed;
    {
        Table& t = TheTable();
        std::lock_guard<std::mutex> guard(t.lock);
        const auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.entries.end() || !std::holds_alternative<std::shared_ptr<T>>(it->second)) {
            return ERROR_INVALID_HANDLE;
        }
        removed = std::move(it->second);
        t.entries.erase(it);
    }
    // The object (and its descriptor) goes outside the table lock.
    return ERROR_SUCCESS;
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd >= 0) {
        if (!deleteOnClosePath.empty()) {
            ::unlink(deleteOnClosePath.c_str());
        }
        ::close(fd);
    }
}

HANDLE AddFileHandle(std::shared_ptr<OpenFile> file) {
    return Add(HandleEntry(std::move(file)));
}

HANDLE FileHandleOver(int fd, bool canRead, bool canWrite) {
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    file->canRead = canRead;
    file->canWrite = canWrite;
    HANDLE handle = AddFileHandle(std::move(file));
    if (handle == nullptr) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE AddFindHandle(std::shared_ptr<FindSearch> search) {
    return Add(HandleEntry(std::move(search)));
}

std::shared_ptr<OpenFile> LookupFileHandle(HANDLE handle) {
    return Lookup<OpenFile>(handle);
}

std::shared_ptr<FindSearch> LookupFindHandle(HANDLE handle) {
    return Lookup<FindSearch>(handle);
}

bool IsFileHandle(HANDLE handle) {
    return LookupFileHandle(handle) != nullptr;
}

DWORD CloseFileHandle(HANDLE handle) {
    return Remove<OpenFile>(handle);
}

DWORD CloseFindHandle(HANDLE handle) {
    return Remove<FindSearch>(handle);
}

}  // namespace win32

// Shared memory sections (file mappings backed by the paging file) and their views. A view
// keeps its section alive after the handle is closed, as on Windows.
#include <sys/mman.h>

#include <map>
#include <mutex>

#include "errhandlingapi.h"
#include "base/ExportGuard.h"
#include "handles/HandleTable.h"
#include "memoryapi.h"
#include "synch/SharedObject.h"

namespace win32 {
namespace {

// Offsets into a section must be multiples of this value. For example, 131072 is accepted and 4096
// fails with ERROR_MAPPED_ALIGNMENT.
constexpr uint64_t kAllocationGranularity = 65536;

// Puts a section into the handle table as a FileMapping object. The handle holds one shared
// reference to the SharedObject, and each mapped View holds another.
class SectionObject final : public KernelObject {
public:
    explicit SectionObject(std::shared_ptr<SharedObject> shared) : shared_(std::move(shared)) {}
    ObjectType Type() const override { return ObjectType::FileMapping; }
    const std::shared_ptr<SharedObject>& shared() const { return shared_; }

private:
    std::shared_ptr<SharedObject> shared_;
};

struct View {
    std::shared_ptr<SharedObject> section;
    size_t length;
};

// Process-wide record of live views, keyed by the exact base address that mmap returned.
// UnmapSectionView reads the length from here, because munmap needs it.
struct Views {
    std::mutex lock;
    std::map<const void*, View> byAddress;
};

// Allocated once and never freed, so the registry stays valid even for calls made while static
// objects are being destroyed.
Views& TheViews() {
    static Views* views = new Views;
    return *views;
}

struct SectionInit {
    DWORD protection;
};

// Passed to SharedObject::Open through ObjectRequest and called only when a new object is
// initialised. Its context is the SectionInit built in CreateSection.
void InitialiseSection(SharedObjectState* state, const void* context) {
    state->sectionProtection = static_cast<const SectionInit*>(context)->protection;
}

}  // namespace

Result<HANDLE> CreateSection(const char16_t* name, bool withDescriptor, DWORD protection,
                             uint64_t size, bool* existed) {
    // Only the low byte is checked and stored, so any other bits in protection are dropped.
    const DWORD access = protection & 0xFF;
    if (access != PAGE_READWRITE && access != PAGE_READONLY) {
        return Result<HANDLE>::Fail(ERROR_NOT_SUPPORTED);
    }
    if (size == 0) {
        return Result<HANDLE>::Fail(ERROR_INVALID_PARAMETER);
    }
    SectionInit init{access};
    // sectionSize is used only when the object is created. Joining a live object of the same name
    // sets *existed and keeps the first creator's size and protection.
    ObjectRequest request{
        ObjectType::FileMapping, name, OpenDisposition::CreateOrOpen, withDescriptor, size,
        &InitialiseSection,      &init};
    auto shared = SharedObject::Open(request, existed);
    if (!shared.ok()) {
        return Result<HANDLE>::Fail(shared.error);
    }
    return Result<HANDLE>::Ok(
        InsertHandle(std::make_shared<SectionObject>(std::move(shared.value))));
}

// Unnamed sections cannot be found again, so a null or empty name is refused before any lookup.
Result<HANDLE> OpenSection(const char16_t* name) {
    if (name == nullptr || name[0] == 0) {
        return Result<HANDLE>::Fail(ERROR_INVALID_PARAMETER);
    }
    ObjectRequest request{
        ObjectType::FileMapping, name, OpenDisposition::OpenExisting, false, 0, nullptr, nullptr};
    bool existed = false;
    auto shared = SharedObject::Open(request, &existed);
    if (!shared.ok()) {
        return Result<HANDLE>::Fail(shared.error);
    }
    return Result<HANDLE>::Ok(
        InsertHandle(std::make_shared<SectionObject>(std::move(shared.value))));
}

Result<void*> MapSectionView(HANDLE handle, DWORD access, uint64_t offset, uint64_t length) {
    using R = Result<void*>;
    auto section = LookupAs<SectionObject>(handle, ObjectType::FileMapping);
    if (!section.ok()) {
        return R::Fail(section.error);
    }
    const auto& shared = section.value->shared();
    const uint64_t size = shared->state()->sectionSize;
    const bool write = (access & FILE_MAP_WRITE) != 0;
    // Copy-on-write is chosen only when access is exactly FILE_MAP_COPY. If other bits come with
    // it, access is judged by its write and read bits instead.
    const bool copy = access == FILE_MAP_COPY;
    if (!write && !copy && (access & FILE_MAP_READ) == 0) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    if (write && shared->state()->sectionProtection != PAGE_READWRITE) {
        return R::Fail(ERROR_ACCESS_DENIED);
    }
    if (offset % kAllocationGranularity != 0) {
        return R::Fail(ERROR_MAPPED_ALIGNMENT);
    }
    // Comparing with size - offset avoids overflowing offset + length. For example, with size
    // 0x30000 and offset 0x10000, a length of 0 becomes 0x20000 and a length of 0x30000 is
    // refused.
    if (offset >= size || (length != 0 && length > size - offset)) {
        return R::Fail(ERROR_ACCESS_DENIED);
    }
    if (length == 0) {
        length = size - offset;
    }
    const int protection = (write || copy) ? PROT_READ | PROT_WRITE : PROT_READ;
    // The file starts with a kObjectHeaderSize state block, so section byte 0 is at that file
    // offset. MAP_PRIVATE keeps copy-view writes inside this process.
    void* address = ::mmap(nullptr, length, protection, copy ? MAP_PRIVATE : MAP_SHARED,
                           shared->fd(), static_cast<off_t>(kObjectHeaderSize + offset));
    if (address == MAP_FAILED) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    Views& views = TheViews();
    std::lock_guard<std::mutex> guard(views.lock);
    // The stored reference keeps the section's file open and mapped after every handle is closed,
    // until this view is unmapped.
    views.byAddress[address] = View{shared, static_cast<size_t>(length)};
    return R::Ok(address);
}

// Only a base address returned by MapSectionView is found here. An address inside a view gives
// ERROR_INVALID_ADDRESS.
DWORD UnmapSectionView(const void* address) {
    View view;
    {
        Views& views = TheViews();
        std::lock_guard<std::mutex> guard(views.lock);
        auto it = views.byAddress.find(address);
        if (it == views.byAddress.end()) {
            return ERROR_INVALID_ADDRESS;
        }
        // The entry is moved out so that munmap runs without the lock held. The section reference
        // is released when view goes out of scope, after the unmap.
        view = std::move(it->second);
        views.byAddress.erase(it);
    }
    ::munmap(const_cast<void*>(address), view.length);
    return ERROR_SUCCESS;
}

}  // namespace win32

WINBASEAPI HANDLE WINAPI CreateFileMappingW(HANDLE hFile,
                                            LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                                            DWORD flProtect, DWORD dwMaximumSizeHigh,
                                            DWORD dwMaximumSizeLow, LPCWSTR lpName) {
    return win32::GuardExport<HANDLE>(
        nullptr,
        [&]() -> HANDLE {
            // Only sections backed by the paging file are supported. A real file handle fails with
            // ERROR_NOT_SUPPORTED.
            if (hFile != INVALID_HANDLE_VALUE) {
                SetLastError(ERROR_NOT_SUPPORTED);
                return nullptr;
            }
            bool existed = false;
            // The size joins the two halves. For example, high 1 and low 0 give 4 GiB. A security
            // descriptor makes SharedObject::Open refuse a live object of the same name with
            // ERROR_ACCESS_DENIED.
            auto result = win32::CreateSection(
                lpName,
                lpFileMappingAttributes != nullptr &&
                    lpFileMappingAttributes->lpSecurityDescriptor != nullptr,
                flProtect, (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow,
                &existed);
            // Joining an existing section still returns its handle, but the last error is set to
            // ERROR_ALREADY_EXISTS.
            SetLastError(result.ok() ? (existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS)
                                     : result.error);
            return result.value;
        },
        zel::EscapeAsOutOfMemory);
}

// The requested access and inheritance are ignored. Views from the handle are checked only against
// the section's stored protection.
WINBASEAPI HANDLE WINAPI OpenFileMappingW(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/,
                                          LPCWSTR lpName) {
    return win32::GuardExport<HANDLE>(
        nullptr,
        [&] {
            auto result = win32::OpenSection(lpName);
            SetLastError(result.error);
            return result.value;
        },
        zel::EscapeAsOutOfMemory);
}

WINBASEAPI LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                       DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                       SIZE_T dwNumberOfBytesToMap) {
    return win32::GuardExport<LPVOID>(
        nullptr,
        [&] {
            // A byte count of 0 maps everything from the offset to the end of the section.
            auto result = win32::MapSectionView(
                hFileMappingObject, dwDesiredAccess,
                (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow,
                dwNumberOfBytesToMap);
            SetLastError(result.error);
            return result.value;
        },
        zel::EscapeAsOutOfMemory);
}

WINBASEAPI BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
    return win32::Finish(win32::GuardError([&] { return win32::UnmapSectionView(lpBaseAddress); },
                                           zel::EscapeAsOutOfMemory));
}

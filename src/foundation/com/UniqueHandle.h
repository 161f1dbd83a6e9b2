// Owners of operating-system handles: one move-only owner whose traits say what an empty value
// is and how a value is closed. Closing keeps the thread's last error, so an owner that goes out
// of scope on a failure path never hides the error its caller is about to read.
#pragma once

#include <utility>

#include <windows.h>

namespace Ambertide {

// A kernel handle (file, process, thread, event …): both null and INVALID_HANDLE_VALUE mean none.
struct KernelHandleTraits {
    using Value = HANDLE;
    static Value Empty() noexcept { return nullptr; }
    static bool IsValid(Value value) noexcept {
        return value != nullptr && value != INVALID_HANDLE_VALUE;
    }
    static void Close(Value value) noexcept { CloseHandle(value); }
};

// A search handle of FindFirstFileW.
struct FindHandleTraits : KernelHandleTraits {
    static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Value value) noexcept { FindClose(value); }
};

template <typename Traits = KernelHandleTraits>
class UniqueHandle {
public:
    using Value = typename Traits::Value;

    UniqueHandle() noexcept = default;
    // Adopts a handle the caller owns (an invalid one is held as none).
    explicit UniqueHandle(Value value) noexcept : value_(value) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    ~UniqueHandle() { Reset(); }

    Value Get() const noexcept { return value_; }
    bool IsValid() const noexcept { return Traits::IsValid(value_); }
    explicit operator bool() const noexcept { return IsValid(); }
    // Closes what is held and gives the place a function that makes a handle fills in
    // (an out parameter such as DuplicateTokenEx's).
    Value* Receive() noexcept {
        Reset();
        return &value_;
    }
    // Gives up ownership without closing.
    Value Release() noexcept { return std::exchange(value_, Traits::Empty()); }
    // Closes the held handle (keeping the thread's last error) and holds value instead.
    void Reset(Value value = Traits::Empty()) noexcept {
        const Value old = std::exchange(value_, value);
        if (Traits::IsValid(old) && old != value) {
            const DWORD error = GetLastError();
            Traits::Close(old);
            SetLastError(error);
        }
    }

private:
    Value value_ = Traits::Empty();
};

using UniqueFindHandle = UniqueHandle<FindHandleTraits>;

}  // namespace Ambertide

// Owner of one COM interface reference: releases it when the owner ends or is reset, keeps the
// thread's last error across the release, and queries other interfaces by their id.
#pragma once

#include <cstddef>
#include <utility>

#include <windows.h>
#include <unknwn.h>

namespace Ambertide::com {

template <typename T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference on an existing pointer.
    explicit ComPtr(T* pointer) noexcept : pointer_(pointer) { AddRefHeld(); }
    ComPtr(const ComPtr& other) noexcept : pointer_(other.pointer_) { AddRefHeld(); }
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& other) noexcept {
        if (this != &other) {
            ComPtr(other).Swap(*this);
        }
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            ComPtr(std::move(other)).Swap(*this);
        }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    // Adopts a reference the caller already owns (no AddRef).
    static ComPtr Attach(T* pointer) noexcept {
        ComPtr owner;
        owner.pointer_ = pointer;
        return owner;
    }
    // Gives up the reference without releasing it.
    T* Detach() noexcept { return std::exchange(pointer_, nullptr); }

    T* Get() const noexcept { return pointer_; }
    T* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // For out parameters: releases the current reference and answers the slot to fill.
    T** ReleaseAndGetAddressOf() noexcept {
        Reset();
        return &pointer_;
    }
    // As ReleaseAndGetAddressOf, typed for the void** parameters of QueryInterface and
    // CoCreateInstance.
    void** ReleaseAndGetVoidAddressOf() noexcept {
        return reinterpret_cast<void**>(ReleaseAndGetAddressOf());
    }

    void Reset() noexcept {
        if (T* old = std::exchange(pointer_, nullptr)) {
            // Releasing keeps the thread's last error for the code that reports it.
            const DWORD lastError = GetLastError();
            old->Release();
            SetLastError(lastError);
        }
    }

    void Swap(ComPtr& other) noexcept { std::swap(pointer_, other.pointer_); }

    // Queries the held object for the interface iid into target.
    template <typename U>
    HRESULT As(REFIID iid, ComPtr<U>& target) const noexcept {
        if (pointer_ == nullptr) {
            target.Reset();
            return E_POINTER;
        }
        return pointer_->QueryInterface(iid, target.ReleaseAndGetVoidAddressOf());
    }

    // Hands a new reference to an out parameter.
    HRESULT CopyTo(T** out) const noexcept {
        if (out == nullptr) {
            return E_POINTER;
        }
        AddRefHeld();
        *out = pointer_;
        return S_OK;
    }

private:
    void AddRefHeld() const noexcept {
        if (pointer_ != nullptr) {
            pointer_->AddRef();
        }
    }

    T* pointer_ = nullptr;
};

}  // namespace Ambertide::com

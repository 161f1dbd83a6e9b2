// Owners of automation values: a BSTR, a SAFEARRAY and a VARIANT, each freed when its owner
// ends. A null BSTR and an empty one stay different through every operation.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <windows.h>
#include <oleauto.h>

namespace Ambertide::com {

class UniqueBstr {
public:
    UniqueBstr() noexcept = default;
    // Adopts a BSTR the caller owns.
    explicit UniqueBstr(BSTR text) noexcept : text_(text) {}
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    UniqueBstr(UniqueBstr&& other) noexcept : text_(other.Release()) {}
    UniqueBstr& operator=(UniqueBstr&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    ~UniqueBstr() { Reset(); }

    // A new BSTR holding the text (embedded NULs included); null when memory runs out.
    static UniqueBstr FromText(const std::u16string& text) {
        return UniqueBstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
    }

    BSTR Get() const noexcept { return text_; }
    bool IsNull() const noexcept { return text_ == nullptr; }
    UINT Length() const noexcept { return SysStringLen(text_); }
    // The characters as counted by the length prefix; empty for a null BSTR.
    std::u16string ToText() const {
        return std::u16string(text_ == nullptr ? u"" : text_, Length());
    }

    // For out parameters: frees the current text and answers the slot to fill.
    BSTR* Out() noexcept {
        Reset();
        return &text_;
    }
    BSTR Release() noexcept { return std::exchange(text_, nullptr); }
    void Reset(BSTR text = nullptr) noexcept {
        BSTR old = std::exchange(text_, text);
        if (old != nullptr && old != text) {
            SysFreeString(old);
        }
    }

private:
    BSTR text_ = nullptr;
};

class UniqueSafeArray {
public:
    UniqueSafeArray() noexcept = default;
    explicit UniqueSafeArray(SAFEARRAY* array) noexcept : array_(array) {}
    UniqueSafeArray(const UniqueSafeArray&) = delete;
    UniqueSafeArray& operator=(const UniqueSafeArray&) = delete;
    UniqueSafeArray(UniqueSafeArray&& other) noexcept : array_(other.Release()) {}
    UniqueSafeArray& operator=(UniqueSafeArray&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    ~UniqueSafeArray() { Reset(); }

    SAFEARRAY* Get() const noexcept { return array_; }
    explicit operator bool() const noexcept { return array_ != nullptr; }
    SAFEARRAY** Out() noexcept {
        Reset();
        return &array_;
    }
    SAFEARRAY* Release() noexcept { return std::exchange(array_, nullptr); }
    void Reset(SAFEARRAY* array = nullptr) noexcept {
        SAFEARRAY* old = std::exchange(array_, array);
        if (old != nullptr && old != array) {
            SafeArrayDestroy(old);
        }
    }

private:
    SAFEARRAY* array_ = nullptr;
};

class UniqueVariant {
public:
    UniqueVariant() noexcept { VariantInit(&value_); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    ~UniqueVariant() { VariantClear(&value_); }

    VARIANT* Get() noexcept { return &value_; }
    const VARIANT* Get() const noexcept { return &value_; }
    const VARIANT* operator->() const noexcept { return &value_; }
    // For out parameters: clears the current value and answers the slot to fill.
    VARIANT* Out() noexcept {
        VariantClear(&value_);
        return &value_;
    }

private:
    VARIANT value_;
};

}  // namespace Ambertide::com

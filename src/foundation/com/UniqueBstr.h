// Owners of automation values: a BSTR, a SAFEARRAY and a VARIANT, each freed when its owner
// ends. A null BSTR and an empty one stay different through every operation.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include <windows.h>
#include <oleauto.h>

namespace Ambertide::com {

// Owns one pointer-like automation value that Free releases (a null value is released as
// nothing). Move-only.
template <typename T, auto Free>
class UniqueAutomationValue {
public:
    UniqueAutomationValue() noexcept = default;
    // Adopts a value the caller owns.
    explicit UniqueAutomationValue(T value) noexcept : value_(value) {}
    UniqueAutomationValue(const UniqueAutomationValue&) = delete;
    UniqueAutomationValue& operator=(const UniqueAutomationValue&) = delete;
    UniqueAutomationValue(UniqueAutomationValue&& other) noexcept : value_(other.Release()) {}
    UniqueAutomationValue& operator=(UniqueAutomationValue&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    ~UniqueAutomationValue() { Reset(); }

    T Get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    // For out parameters: frees the current value and answers the slot to fill.
    T* Out() noexcept {
        Reset();
        return &value_;
    }
    T Release() noexcept { return std::exchange(value_, nullptr); }
    void Reset(T value = nullptr) noexcept {
        T old = std::exchange(value_, value);
        if (old != nullptr && old != value) {
            Free(old);
        }
    }

private:
    T value_ = nullptr;
};

class UniqueBstr : public UniqueAutomationValue<BSTR, &SysFreeString> {
public:
    using UniqueAutomationValue::UniqueAutomationValue;

    // A new BSTR holding the text (embedded NULs included); null when memory runs out.
    static UniqueBstr FromText(const std::u16string& text) {
        return UniqueBstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
    }
    // The same for callers whose failure is the COM out-of-memory error: throws std::bad_alloc.
    static UniqueBstr FromTextOrThrow(const std::u16string& text) {
        UniqueBstr bstr = FromText(text);
        if (!bstr) {
            throw std::bad_alloc();
        }
        return bstr;
    }

    bool IsNull() const noexcept { return Get() == nullptr; }
    UINT Length() const noexcept { return SysStringLen(Get()); }
    // The characters as counted by the length prefix; empty for a null BSTR.
    std::u16string ToText() const { return std::u16string(IsNull() ? u"" : Get(), Length()); }
};

using UniqueSafeArray = UniqueAutomationValue<SAFEARRAY*, &SafeArrayDestroy>;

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

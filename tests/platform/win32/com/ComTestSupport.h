// Helpers of the COM runtime tests: a fresh thread per scenario (apartments are per thread) and
// small counted objects.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

namespace comtest {

// Runs fn on a new thread and waits for it, so each scenario starts without an apartment.
template <typename Fn>
void OnNewThread(Fn&& fn) {
    std::thread thread(std::forward<Fn>(fn));
    thread.join();
}

DEFINE_GUID(IID_ITestValue, 0x3C1F6E20, 0x8D4A, 0x4B7C, 0x9E, 0x11, 0x2A, 0x6B, 0x5C, 0x7D, 0x8E,
            0x90);
DEFINE_GUID(CLSID_TestValue, 0x3C1F6E21, 0x8D4A, 0x4B7C, 0x9E, 0x11, 0x2A, 0x6B, 0x5C, 0x7D, 0x8E,
            0x90);
// An id no server and no registration answers.
DEFINE_GUID(CLSID_Nowhere, 0x3C1F6E2F, 0x8D4A, 0x4B7C, 0x9E, 0x11, 0x2A, 0x6B, 0x5C, 0x7D, 0x8E,
            0x90);

// A test interface with one method of its own.
struct ITestValue : public IUnknown {
    virtual LONG STDMETHODCALLTYPE Value() = 0;

protected:
    ~ITestValue() = default;
};

// An object whose references are counted in a counter the test owns; it is never deleted by
// Release, so a test can check the count after the last reference went.
class CountedValue final : public ITestValue {
public:
    explicit CountedValue(LONG value = 0) : value_(value) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITestValue)) {
            *ppv = static_cast<ITestValue*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    LONG STDMETHODCALLTYPE Value() override { return value_; }

    std::atomic<ULONG> references{0};

private:
    LONG value_;
};

}  // namespace comtest

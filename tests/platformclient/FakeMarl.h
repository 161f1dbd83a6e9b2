// A scripted Marl service object for client tests, registered as the class object of the service
// class while a test runs (CoRegisterClassObject), so the clients create it through COM.
#pragma once

#include <atomic>
#include <string>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "marl.h"
#include "support/CountedComFake.h"

namespace marlfake {

// Every non-reserved method goes through Answer, so the test sets one result and one error text
// for all of them. The reserved slots answer E_NOTIMPL and are not counted in calls. Setting
// supportsErrorInfo to false hides ISupportErrorInfo, so a client cannot learn that this object
// posts error information.
class FakeService final : public IMarlService, public ISupportErrorInfo {
public:
    // What every forwarded method answers, and the error text it leaves (none when empty).
    HRESULT result = S_OK;
    std::u16string errorText;
    bool supportsErrorInfo = true;
    // Counts Answer calls only, so a calls value of 0 shows no forwarded method was reached.
    std::atomic<int> calls{0};

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // IUnknown is answered with the IMarlService pointer, so every query for identity gets the
        // same address.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMarlService)) {
            *ppv = static_cast<IMarlService*>(this);
        } else if (IsEqualIID(riid, IID_ISupportErrorInfo) && supportsErrorInfo) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // Each successful QueryInterface adds one reference, which the caller's Release removes
        // again.
        AddRef();
        return S_OK;
    }
    // The count never deletes the object, which lives as a test fixture member. Tests read
    // references to see that clients released all they took.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        // Error information is claimed only for IMarlService.
        return IsEqualIID(riid, IID_IMarlService) ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE GetAppInfo(BSTR, BSTR* reply) override { return Answer(reply); }
    HRESULT STDMETHODCALLTYPE ReportEvent(BSTR event) override {
        // A BSTR may hold embedded nulls, so its length is taken from SysStringLen; a null BSTR
        // counts as empty.
        lastEvent = event != nullptr ? std::u16string(event, SysStringLen(event)) : u"";
        return Answer(nullptr);
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTokens(BSTR, SAFEARRAY** tokens) override {
        *tokens = nullptr;
        return Answer(nullptr);
    }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12(BSTR, BSTR, BSTR, BSTR* reply) override {
        return Answer(reply);
    }
    HRESULT STDMETHODCALLTYPE GetPolicy(BSTR, BSTR* policy) override { return Answer(policy); }
    HRESULT STDMETHODCALLTYPE Reserved14(BSTR, BSTR, BSTR* reply) override { return Answer(reply); }
    HRESULT STDMETHODCALLTYPE Reserved15(BSTR, BSTR* reply) override { return Answer(reply); }
    HRESULT STDMETHODCALLTYPE GetClientId(BSTR, BSTR* id) override { return Answer(id); }
    HRESULT STDMETHODCALLTYPE Reserved17() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPolicyItem(BSTR, BSTR, BSTR* value) override {
        return Answer(value);
    }
    HRESULT STDMETHODCALLTYPE GetAppContext(BSTR, BSTR* context) override {
        return Answer(context);
    }

    std::atomic<ULONG> references{0};
    std::u16string lastEvent;

private:
    // Answer counts the call and fills the reply, when one is asked for, with a new "reply" string
    // on success or null on failure. It posts an error object with errorText only on failure with
    // non-empty text, so a success leaves any earlier error object on the thread.
    HRESULT Answer(BSTR* out) {
        ++calls;
        if (out != nullptr) {
            *out = SUCCEEDED(result) ? SysAllocString(u"reply") : nullptr;
        }
        if (FAILED(result) && !errorText.empty()) {
            ICreateErrorInfo* create = nullptr;
            CreateErrorInfo(&create);
            create->SetDescription(errorText.data());
            IErrorInfo* info = nullptr;
            create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
            // SetErrorInfo takes its own reference, so both local interfaces are released right
            // after.
            SetErrorInfo(0, info);
            info->Release();
            create->Release();
        }
        return result;
    }
};

// The class object that hands out the one fake service; counts the objects it made.
class FakeFactory final : public zeltest::CountedComFake<IClassFactory, IID_IClassFactory> {
public:
    // object_ is neither AddRef'd nor released here. The object it points at must outlive the
    // factory.
    explicit FakeFactory(IUnknown* object) : object_(object) {}
    // The outer object is ignored, and every request returns the same object. created counts
    // attempts, including ones whose QueryInterface fails.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        ++created;
        return object_->QueryInterface(riid, ppv);
    }
    // Locking has no effect; the factory's lifetime is left to its owner.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    std::atomic<int> created{0};

private:
    IUnknown* object_;
};

// Registers a factory for a class on the calling thread (which must have COM) while it lives.
class Registration {
public:
    // REGCLS_MULTIPLEUSE lets every CoCreateInstance for clsid reuse this factory until the
    // destructor revokes it by cookie_.
    Registration(REFCLSID clsid, IClassFactory* factory) {
        CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
    }
    ~Registration() { CoRevokeClassObject(cookie_); }
    // Copying is deleted so each registration is revoked exactly once.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    DWORD cookie_ = 0;
};

}  // namespace marlfake

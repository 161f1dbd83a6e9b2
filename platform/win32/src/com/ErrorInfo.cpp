// Error objects and the thread's error-information slot (SetErrorInfo / GetErrorInfo).
#include "oleauto.h"

#include <new>
#include <string>

#include "com/ComGuard.h"
#include "zelunknown.h"

namespace {

// Text held by the error object; handed out as new BSTRs the caller frees.
HRESULT CopyOut(const std::u16string& text, BSTR* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Stores a caller's text; a null text is an empty one.
HRESULT CopyIn(LPOLESTR text, std::u16string& into) {
    return win32::ComGuard([&] {
        into = text == nullptr ? std::u16string() : std::u16string(text);
        return S_OK;
    });
}

// The object CreateErrorInfo makes: filled through ICreateErrorInfo, read through IErrorInfo.
// Its fields are set by the code that fails and read after it returned, on the same thread.
class ErrorObject final
    : public zel::com::UnknownObject<zel::com::Implements<IErrorInfo, IID_IErrorInfo>,
                                     zel::com::Implements<ICreateErrorInfo, IID_ICreateErrorInfo>> {
public:
    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (pGUID == nullptr) {
            return E_INVALIDARG;
        }
        *pGUID = guid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return CopyOut(source_, out); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override {
        return CopyOut(description_, out);
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return CopyOut(helpFile_, out); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) override {
        if (pdwHelpContext == nullptr) {
            return E_INVALIDARG;
        }
        *pdwHelpContext = helpContext_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        guid_ = rguid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR text) override { return CopyIn(text, source_); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR text) override {
        return CopyIn(text, description_);
    }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR text) override {
        return CopyIn(text, helpFile_);
    }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD dwHelpContext) override {
        helpContext_ = dwHelpContext;
        return S_OK;
    }

private:
    GUID guid_ = GUID_NULL;
    std::u16string source_;
    std::u16string description_;
    std::u16string helpFile_;
    DWORD helpContext_ = 0;
};

// The thread's error object; the reference it holds is released when the thread ends.
struct ThreadErrorSlot {
    IErrorInfo* info = nullptr;
    ~ThreadErrorSlot() {
        if (info != nullptr) {
            info->Release();
        }
    }
};

thread_local ThreadErrorSlot t_errorSlot;

}  // namespace

WINOLEAUTAPI CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (pperrinfo == nullptr) {
        return E_INVALIDARG;
    }
    *pperrinfo = new (std::nothrow) ErrorObject();
    return *pperrinfo == nullptr ? E_OUTOFMEMORY : S_OK;
}

WINOLEAUTAPI SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0) {
        return E_INVALIDARG;
    }
    if (perrinfo != nullptr) {
        perrinfo->AddRef();
    }
    IErrorInfo* old = t_errorSlot.info;
    t_errorSlot.info = perrinfo;
    // Released after the slot changed: the old object's Release may set error info itself.
    if (old != nullptr) {
        old->Release();
    }
    return S_OK;
}

WINOLEAUTAPI GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (pperrinfo == nullptr) {
        return E_INVALIDARG;
    }
    *pperrinfo = nullptr;
    if (dwReserved != 0) {
        return E_INVALIDARG;
    }
    *pperrinfo = t_errorSlot.info;
    t_errorSlot.info = nullptr;
    return *pperrinfo == nullptr ? S_FALSE : S_OK;
}

/*
 * Implements the snapshot object's interfaces: reference counting, a hand-written IDispatch that
 * maps one name and one dispatch id onto CreateSnapshot, and CreateSnapshot itself. CreateSnapshot
 * makes a walker and hands it to CreateSnapshotWith, which fills the VARIANT. Invoke funnels into
 * the same CreateSnapshot, so both call paths share its null checks and the VT_EMPTY start.
 */
#include "libs/snapshot/server/ActiveUIProcesses.h"

#include <oleauto.h>

#include "libs/snapshot/server/GlimpsorModule.h"
#include "libs/snapshot/server/Snapshot.h"
#include "libs/snapshot/server/TypeLibrary.h"
#include "zelguard.h"

namespace Glimpsor {
namespace {

// Compares two null-terminated strings, lowering only ASCII capitals. Equal only if both end
// together: "CreateSnapshot" against "createsnapshotX" matches every unit and then fails the final
// check, because one side is at 0 and the other is 'X'.
bool EqualsNoCase(const char16_t* a, const char16_t* b) {
    const auto lower = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
    };
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (lower(*a) != lower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

}  // namespace

// Each live object holds one module lock, which the destructor gives back, so DllCanUnloadNow
// answers S_FALSE while any object exists.
CCActiveUIProcesses::CCActiveUIProcesses(WalkerFactory walkers) : walkers_(std::move(walkers)) {
    CGlimpsorModule::Instance().Lock();
}

CCActiveUIProcesses::~CCActiveUIProcesses() {
    CGlimpsorModule::Instance().Unlock();
}

HRESULT STDMETHODCALLTYPE CCActiveUIProcesses::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch) &&
        !IsEqualIID(iid, IID_ICActiveUIProcesses)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    *object = static_cast<ICActiveUIProcesses*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CCActiveUIProcesses::AddRef() {
    return ++references_;
}

ULONG STDMETHODCALLTYPE CCActiveUIProcesses::Release() {
    // The count starts at 1 from construction. The Release that brings it to 0 deletes the object,
    // and the destructor then drops the module lock.
    const ULONG count = --references_;
    if (count == 0) {
        delete this;
    }
    return count;
}

HRESULT STDMETHODCALLTYPE CCActiveUIProcesses::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CCActiveUIProcesses::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info == nullptr) {
        return E_POINTER;
    }
    *info = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT STDMETHODCALLTYPE CCActiveUIProcesses::GetIDsOfNames(REFIID iid, LPOLESTR* names,
                                                             UINT count, LCID, DISPID* ids) {
    // The reserved iid of IDispatch must be IID_NULL.
    if (!IsEqualIID(iid, IID_NULL)) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    if (count == 0) {
        return S_OK;
    }
    if (names == nullptr || ids == nullptr) {
        return E_POINTER;
    }
    const MethodDescription& method = kTypeLibrary.method;
    HRESULT hr = S_OK;
    // The remaining names are checked against the parameter name only when the first name is the
    // method. Example: {"createsnapshot", "foo"} gives {1, DISPID_UNKNOWN} and DISP_E_UNKNOWNNAME.
    // An unknown first name leaves every entry DISPID_UNKNOWN.
    const bool known = names[0] != nullptr && EqualsNoCase(names[0], method.name);
    for (UINT i = 0; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        if (i == 0 && known) {
            ids[i] = method.id;
        } else if (i > 0 && known && names[i] != nullptr &&
                   EqualsNoCase(names[i], method.parameter)) {
            ids[i] = 0;
        } else {
            hr = DISP_E_UNKNOWNNAME;
        }
    }
    return hr;
}

HRESULT STDMETHODCALLTYPE CCActiveUIProcesses::Invoke(DISPID id, REFIID iid, LCID, WORD flags,
                                                      DISPPARAMS* params, VARIANT* result,
                                                      EXCEPINFO*, UINT*) {
    if (!IsEqualIID(iid, IID_NULL)) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    if (id != kTypeLibrary.method.id || (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) {
        return DISP_E_MEMBERNOTFOUND;
    }
    if (params == nullptr) {
        return E_INVALIDARG;
    }
    if (params->cArgs != 0 || params->cNamedArgs != 0) {
        return DISP_E_BADPARAMCOUNT;
    }
    if (result != nullptr) {
        return CreateSnapshot(result);
    }
    // With no result wanted, the snapshot is still made into a local VARIANT. Clearing it frees
    // the BSTR the walk produced.
    VARIANT discarded;
    const HRESULT hr = CreateSnapshot(&discarded);
    VariantClear(&discarded);
    return hr;
}

HRESULT STDMETHODCALLTYPE CCActiveUIProcesses::CreateSnapshot(VARIANT* lpbstrJsonUIProcesses) {
    if (lpbstrJsonUIProcesses == nullptr) {
        return E_POINTER;
    }
    // The out VARIANT is emptied before any work, so every failure after this point leaves
    // VT_EMPTY.
    VariantInit(lpbstrJsonUIProcesses);
    return zel::ComGuard([&]() -> HRESULT {
        std::unique_ptr<ZelCommon::CWinUserProcessWalker> walker =
            walkers_ ? walkers_() : std::make_unique<ZelCommon::CWinUserProcessWalker>();
        if (!walker) {
            return E_OUTOFMEMORY;
        }
        return CreateSnapshotWith(*walker, lpbstrJsonUIProcesses);
    });
}

}  // namespace Glimpsor

// VARIANT lifetime: what a value owns (a BSTR, an interface reference, an array) is freed by
// VariantClear and duplicated by VariantCopy; by-reference values own nothing.
#include "oleauto.h"

#include <cstring>

namespace {

// These fixed-size types hold their value inside the VARIANT and own nothing, so clearing and
// copying them needs no more than resetting or a bitwise copy. Types not listed here, and not
// named in IsValidType, are rejected.
bool IsScalarType(VARTYPE base) {
    switch (base) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_ERROR:
        case VT_BOOL:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

// Splits vt into the base type (the VT_TYPEMASK bits) and its modifier bits. Only no modifier,
// VT_ARRAY, VT_BYREF or both together are accepted. For example, VT_ARRAY|VT_I4 passes, while a
// bare VT_VARIANT fails because a VARIANT holds another only by reference or in an array.
bool IsValidType(VARTYPE vt) {
    const VARTYPE base = vt & VT_TYPEMASK;
    const VARTYPE modifiers = vt & ~VT_TYPEMASK;
    const bool pointerType =
        base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH || IsScalarType(base);
    switch (modifiers) {
        case 0:
            return base == VT_EMPTY || base == VT_NULL || pointerType;
        case VT_ARRAY:
        case VT_BYREF:
        case VT_ARRAY | VT_BYREF:
            return pointerType || base == VT_VARIANT;
        default:
            return false;
    }
}

// Zeroes the whole value, so no pointer from the previous contents survives in the union.
void SetEmpty(VARIANT* value) {
    std::memset(value, 0, sizeof(*value));
    value->vt = VT_EMPTY;
}

}  // namespace

WINOLEAUTAPI_(void) VariantInit(VARIANTARG* pvarg) {
    if (pvarg != nullptr) {
        SetEmpty(pvarg);
    }
}

// Frees what the value owns, then empties it. Two failures return before the value is touched: an
// invalid type, and a failed SafeArrayDestroy. In those cases the variant keeps its old contents.
WINOLEAUTAPI VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr) {
        return E_INVALIDARG;
    }
    const VARTYPE vt = pvarg->vt;
    if (!IsValidType(vt)) {
        return DISP_E_BADVARTYPE;
    }
    // A by-reference value points at storage owned by someone else, so only the tag is reset.
    if ((vt & VT_BYREF) == 0) {
        if ((vt & VT_ARRAY) != 0) {
            const HRESULT hr = SafeArrayDestroy(pvarg->parray);
            if (FAILED(hr)) {
                return hr;
            }
        } else if (vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvarg->punkVal != nullptr) {
            pvarg->punkVal->Release();
        }
    }
    SetEmpty(pvarg);
    return S_OK;
}

// Returns early when source and destination are the same object, leaving it unchanged.
WINOLEAUTAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (pvargDest == nullptr || pvargSrc == nullptr) {
        return E_INVALIDARG;
    }
    if (pvargDest == pvargSrc) {
        return S_OK;
    }
    const VARTYPE vt = pvargSrc->vt;
    if (!IsValidType(vt)) {
        return DISP_E_BADVARTYPE;
    }
    // The copy is made first, so a failure leaves the destination as it was.
    VARIANT copy = *pvargSrc;
    // By-reference values are copied bitwise, so the copy points at the same storage as the
    // source.
    if ((vt & VT_BYREF) == 0) {
        if ((vt & VT_ARRAY) != 0) {
            const HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
            if (FAILED(hr)) {
                return hr;
            }
        } else if (vt == VT_BSTR && pvargSrc->bstrVal != nullptr) {
            // The string is duplicated by its byte length, so embedded nulls and odd byte counts
            // are kept. A null BSTR stays null in the copy.
            copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                                 SysStringByteLen(pvargSrc->bstrVal));
            if (copy.bstrVal == nullptr) {
                return E_OUTOFMEMORY;
            }
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvargSrc->punkVal != nullptr) {
            // The copy shares the interface pointer, and this AddRef gives it its own reference so
            // that clearing either value keeps the other valid.
            pvargSrc->punkVal->AddRef();
        }
    }
    // The destination is cleared only after the copy is complete. If clearing fails, the copy's
    // own array, string or reference is released, and the destination keeps its old contents.
    const HRESULT cleared = VariantClear(pvargDest);
    if (FAILED(cleared)) {
        VariantClear(&copy);
        return cleared;
    }
    *pvargDest = copy;
    return S_OK;
}

// Automation functions: BSTR, VARIANT, SAFEARRAY and the thread's error information.
#pragma once

#include "minwindef.h"
#include "winerror.h"
#include "wtypes.h"
#include "oaidl.h"

#define WINOLEAUTAPI WIN32_EXTERN_C __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE
#define WINOLEAUTAPI_(type) \
    WIN32_EXTERN_C __attribute__((visibility("default"))) type STDAPICALLTYPE

// BSTR. SysAllocString(null) answers null; SysAllocString(u"") an allocated empty string.
// SysAllocStringLen copies exactly ui characters (embedded NULs included) or, with a null
// source, leaves them zeroed. A length whose byte count does not fit 32 bits gives null.
WINOLEAUTAPI_(BSTR) SysAllocString(const OLECHAR* psz);
WINOLEAUTAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui);
WINOLEAUTAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len);
// Replace *pbstr with a new copy; FALSE (and *pbstr unchanged) when memory runs out.
WINOLEAUTAPI_(INT) SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
WINOLEAUTAPI_(INT) SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
WINOLEAUTAPI_(void) SysFreeString(BSTR bstrString);
// Characters (byte length / 2) and bytes; 0 for a null BSTR.
WINOLEAUTAPI_(UINT) SysStringLen(BSTR pbstr);
WINOLEAUTAPI_(UINT) SysStringByteLen(BSTR bstr);

// VARIANT. VariantClear frees what the value owns (BSTR, interface reference, array) and leaves
// VT_EMPTY; VariantCopy clears the destination and makes a deep copy of the source.
// Differences from Windows: the types are those of VARENUM in wtypes.h; VT_RECORD is not
// supported (DISP_E_BADVARTYPE).
WINOLEAUTAPI_(void) VariantInit(VARIANTARG* pvarg);
WINOLEAUTAPI VariantClear(VARIANTARG* pvarg);
WINOLEAUTAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);

// SAFEARRAY with any number of dimensions and any lower bounds. Index vectors name the first
// dimension in rgIndices[0]. Dimensions are numbered from 1 for the bound queries.
// Differences from Windows: element types are BSTR, VARIANT, IUnknown, IDispatch and the fixed
// size scalar types; records and interface-id arrays are not supported (null / E_INVALIDARG).
WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
WINOLEAUTAPI SafeArrayDestroy(SAFEARRAY* psa);
WINOLEAUTAPI_(UINT) SafeArrayGetDim(SAFEARRAY* psa);
WINOLEAUTAPI_(UINT) SafeArrayGetElemsize(SAFEARRAY* psa);
WINOLEAUTAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
WINOLEAUTAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
WINOLEAUTAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// Copies an element out: a BSTR or VARIANT is copied, an interface gets a reference.
WINOLEAUTAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// Stores a copy: pv is the BSTR itself for VT_BSTR, the interface pointer for VT_UNKNOWN and
// VT_DISPATCH, and points to the value otherwise.
WINOLEAUTAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
WINOLEAUTAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
WINOLEAUTAPI SafeArrayLock(SAFEARRAY* psa);
WINOLEAUTAPI SafeArrayUnlock(SAFEARRAY* psa);
WINOLEAUTAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
WINOLEAUTAPI SafeArrayUnaccessData(SAFEARRAY* psa);

// Error information, one object per thread. dwReserved must be 0 (E_INVALIDARG otherwise).
// SetErrorInfo replaces the thread's object (null clears it); GetErrorInfo hands the object to
// the caller and clears the thread's slot, or answers S_FALSE and null when there is none.
WINOLEAUTAPI CreateErrorInfo(ICreateErrorInfo** pperrinfo);
WINOLEAUTAPI SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
WINOLEAUTAPI GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

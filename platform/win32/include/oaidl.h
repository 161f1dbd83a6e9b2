// Automation data types and interfaces: SAFEARRAY, VARIANT, IDispatch and the error-information
// interfaces.
#pragma once

#include "minwindef.h"
#include "wtypes.h"
#include "unknwn.h"

struct IDispatch;
struct ITypeInfo;  // Type information is not provided; only its pointer type is declared.

typedef struct tagSAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

// A multi-dimensional array with its bounds. rgsabound holds the dimensions from the last
// (right-most) to the first, as Windows stores them; the elements are laid out with the first
// dimension's index varying fastest.
typedef struct tagSAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    // rgsabound is declared with one entry, but an array carries cDims entries after the header.
    // Example: first dimension of 3 and second of 4, both from 0, stores the 4 in rgsabound[0] and
    // the 3 in rgsabound[1], and element (i, j) sits at byte (j × 3 + i) × cbElements from pvData.
    SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;

// Bits of SAFEARRAY::fFeatures, combined by OR. The last four name the element kind whose values
// the array owns and must release.
#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

// A tagged value. The members are reached directly (v.vt, v.bstrVal), as in Windows code.
typedef struct tagVARIANT {
    // decVal starts at offset 0 like vt, so writing decVal overwrites vt; set vt after storing a
    // DECIMAL.
    union {
        struct {
            VARTYPE vt;
            // The three reserved words pad the header to 8 bytes, so the value union starts at
            // offset 8.
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            // Only the member that vt names is meaningful. VariantClear releases owned values
            // (bstrVal, punkVal, pdispVal, parray) but not the pointed-to targets of the pointer
            // members.
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                double dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                FLOAT* pfltVal;
                double* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                struct tagVARIANT* pvarVal;
                PVOID byref;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL* pdecVal;
                CHAR* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
                // Two pointers make this member 16 bytes on 64-bit targets, which sets the width
                // of the value union.
                struct {
                    PVOID pvRecord;
                    void* pRecInfo;
                } brecVal;
            };
        };
        DECIMAL decVal;
    };
} VARIANT, *LPVARIANT, VARIANTARG, *LPVARIANTARG;

// 8 header bytes plus the 16-byte value union give 24, the x64 Windows size, so VARIANTs passed
// across the binary interface keep their layout.
static_assert(sizeof(VARIANT) == 24 && sizeof(SAFEARRAYBOUND) == 8);

// The accessors take a pointer (V_BSTR(&v)) and never check vt.
#define V_VT(X) ((X)->vt)
#define V_BSTR(X) ((X)->bstrVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_I4(X) ((X)->lVal)
#define V_UI4(X) ((X)->ulVal)
#define V_I8(X) ((X)->llVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_DISPATCH(X) ((X)->pdispVal)
#define V_ARRAY(X) ((X)->parray)

// Arguments of IDispatch::Invoke, in reverse order of the call's parameters.
typedef struct tagDISPPARAMS {
    // rgvarg has cArgs entries with the last parameter first. Named arguments come first, and
    // rgdispidNamedArgs[i] names rgvarg[i].
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    // cNamedArgs never exceeds cArgs. A property put passes one named argument whose DISPID is
    // DISPID_PROPERTYPUT.
    UINT cNamedArgs;
} DISPPARAMS;

// Invoke fills this when it answers DISP_E_EXCEPTION. The caller frees the three BSTRs with
// SysFreeString.
typedef struct tagEXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When this pointer is non-null, the caller calls it to fill in the other fields before
    // reading them.
    HRESULT(STDAPICALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO*);
    SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

// Values of Invoke's wFlags. A caller may combine DISPATCH_METHOD with DISPATCH_PROPERTYGET when
// the member's kind is unknown.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
// GetIDsOfNames reports DISPID_UNKNOWN for a name it does not know. DISPID_VALUE is the object's
// default member.
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)

DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IErrorInfo, 0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1,
            0x19);
DEFINE_GUID(IID_ICreateErrorInfo, 0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B,
            0xD1, 0x19);
DEFINE_GUID(IID_ISupportErrorInfo, 0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B,
            0xD1, 0x19);

// Late-bound calls first map names to DISPIDs with GetIDsOfNames, then pass those ids to Invoke.
struct IDispatch : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                    LCID lcid, DISPID* rgDispId) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid,
                                             WORD wFlags, DISPPARAMS* pDispParams,
                                             VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                             UINT* puArgErr) = 0;

protected:
    // The destructor is protected and non-virtual, so objects cannot be deleted through an
    // interface pointer; Release ends their lifetime.
    ~IDispatch() = default;
};
typedef IDispatch* LPDISPATCH;

// The error object a failing method leaves on its thread (SetErrorInfo / GetErrorInfo).
struct IErrorInfo : public IUnknown {
    // GetGUID gives the IID of the interface that raised the error. The BSTR outputs below belong
    // to the caller.
    virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

// Fills an error object made by CreateErrorInfo.
struct ICreateErrorInfo : public IUnknown {
    // After filling the object, query it for IErrorInfo and pass that to SetErrorInfo.
    virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD dwHelpContext) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

// Answers whether an interface of an object sets error information when it fails.
struct ISupportErrorInfo : public IUnknown {
    // The answer is S_OK when riid's interface sets error information and S_FALSE when it does
    // not.
    virtual HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) = 0;

protected:
    ~ISupportErrorInfo() = default;
};

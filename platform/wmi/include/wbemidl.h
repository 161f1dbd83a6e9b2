// WMI's client interfaces (IWbemLocator, IWbemServices, IEnumWbemClassObject, IWbemClassObject)
// in Windows' method order, and the locator's class, served on this machine by the in-process
// server WmiServer.so (platform/wmi).
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oaidl.h>
#include <oleauto.h>
#include <unknwn.h>

// A CIMTYPE carries one of the CIM_* codes below; IWbemClassObject::Get writes it through pType to
// tell the caller how to read the VARIANT, for example CIM_UINT32 alongside a VT_I4 value in
// WmiServer.
typedef LONG CIMTYPE;

// WmiServer's Get reports CIM_STRING for the name properties and CIM_UINT32 for AdapterRAM.
#define CIM_SINT32 3
#define CIM_STRING 8
#define CIM_UINT32 19

// These flags can be OR-ed into lFlags, so 0x10 | 0x20 gives 0x30; WmiServer's ExecQuery ignores
// lFlags, so any combination gives the same result.
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
// The cast makes this a LONG of -1 rather than an unsigned literal, matching the lTimeout
// parameter of Next; WmiServer's Next ignores the timeout.
#define WBEM_INFINITE static_cast<LONG>(0xFFFFFFFF)

// WBEM_S_FALSE and WBEM_S_TIMEDOUT are non-negative, so SUCCEEDED() holds for them; a loop over
// Next must test the code or the returned count to stop, not just SUCCEEDED.
#define WBEM_S_NO_ERROR 0
#define WBEM_S_FALSE 1
#define WBEM_S_TIMEDOUT 0x40004
// Each cast turns an unsigned literal into a negative HRESULT, so FAILED() reports it and
// comparing with an HRESULT variable needs no sign conversion.
#define WBEM_E_FAILED static_cast<HRESULT>(0x80041001)
#define WBEM_E_NOT_FOUND static_cast<HRESULT>(0x80041002)
#define WBEM_E_INVALID_PARAMETER static_cast<HRESULT>(0x80041008)
#define WBEM_E_NOT_SUPPORTED static_cast<HRESULT>(0x8004100C)
#define WBEM_E_INVALID_NAMESPACE static_cast<HRESULT>(0x8004100E)
#define WBEM_E_INVALID_CLASS static_cast<HRESULT>(0x80041010)
#define WBEM_E_INVALID_QUERY static_cast<HRESULT>(0x80041017)
#define WBEM_E_INVALID_QUERY_TYPE static_cast<HRESULT>(0x80041018)

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
DEFINE_GUID(CLSID_WbemLocator, 0x4590F811, 0x1D3A, 0x11D0, 0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E,
            0x24);
// {DC12A687-737F-11CF-884D-00AA004B2E24}
DEFINE_GUID(IID_IWbemLocator, 0xDC12A687, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E,
            0x24);
// {9556DC99-828C-11CF-A37E-00AA003240C7}
DEFINE_GUID(IID_IWbemServices, 0x9556DC99, 0x828C, 0x11CF, 0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40,
            0xC7);
// {027947E1-D731-11CE-A357-000000000001}
DEFINE_GUID(IID_IEnumWbemClassObject, 0x027947E1, 0xD731, 0x11CE, 0xA3, 0x57, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x01);
// {DC12A681-737F-11CF-884D-00AA004B2E24}
DEFINE_GUID(IID_IWbemClassObject, 0xDC12A681, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B,
            0x2E, 0x24);

// Declared only so that pointers to them can appear in the signatures below; as incomplete types,
// nothing here can call their methods.
struct IWbemContext;
struct IWbemCallResult;
struct IWbemObjectSink;
struct IWbemQualifierSet;
struct IWbemServices;
struct IWbemClassObject;

// Each interface lists its methods in slot order after IUnknown's three; callers built separately
// pick a method by slot, so adding, removing or reordering one shifts every later slot on both
// sides.
struct IWbemClassObject : public IUnknown {
    STDMETHOD(GetQualifierSet)(IWbemQualifierSet** ppQualSet) PURE;
    // The property's value (a copy the caller clears); WBEM_E_NOT_FOUND for an unknown name.
    STDMETHOD(Get)
    (LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) PURE;
    // Every method after Get must stay declared so that the later slots keep their places; in
    // WmiServer only Get returns data, and every other method of this interface answers
    // WBEM_E_NOT_SUPPORTED.
    STDMETHOD(Put)(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) PURE;
    STDMETHOD(Delete)(LPCWSTR wszName) PURE;
    STDMETHOD(GetNames)
    (LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal, SAFEARRAY** pNames) PURE;
    STDMETHOD(BeginEnumeration)(LONG lEnumFlags) PURE;
    STDMETHOD(Next)(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) PURE;
    STDMETHOD(EndEnumeration)() PURE;
    STDMETHOD(GetPropertyQualifierSet)(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) PURE;
    STDMETHOD(Clone)(IWbemClassObject** ppCopy) PURE;
    STDMETHOD(GetObjectText)(LONG lFlags, BSTR* pstrObjectText) PURE;
    STDMETHOD(SpawnDerivedClass)(LONG lFlags, IWbemClassObject** ppNewClass) PURE;
    STDMETHOD(SpawnInstance)(LONG lFlags, IWbemClassObject** ppNewInstance) PURE;
    STDMETHOD(CompareTo)(LONG lFlags, IWbemClassObject* pCompareTo) PURE;
    STDMETHOD(GetPropertyOrigin)(LPCWSTR wszName, BSTR* pstrClassName) PURE;
    STDMETHOD(InheritsFrom)(LPCWSTR strAncestor) PURE;
    STDMETHOD(GetMethod)
    (LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
     IWbemClassObject** ppOutSignature) PURE;
    STDMETHOD(PutMethod)
    (LPCWSTR wszName, LONG lFlags, IWbemClassObject* pInSignature,
     IWbemClassObject* pOutSignature) PURE;
    STDMETHOD(DeleteMethod)(LPCWSTR wszName) PURE;
    STDMETHOD(BeginMethodEnumeration)(LONG lEnumFlags) PURE;
    STDMETHOD(NextMethod)
    (LONG lFlags, BSTR* pstrName, IWbemClassObject** ppInSignature,
     IWbemClassObject** ppOutSignature) PURE;
    STDMETHOD(EndMethodEnumeration)() PURE;
    STDMETHOD(GetMethodQualifierSet)(LPCWSTR wszMethod, IWbemQualifierSet** ppQualSet) PURE;
    STDMETHOD(GetMethodOrigin)(LPCWSTR wszMethodName, BSTR* pstrClassName) PURE;

protected:
    // Protected and non-virtual: code holding an interface pointer cannot delete the object
    // through it, so ownership goes through IUnknown::Release.
    ~IWbemClassObject() = default;
};

struct IEnumWbemClassObject : public IUnknown {
    STDMETHOD(Reset)() PURE;
    // Up to uCount objects; WBEM_S_FALSE when fewer were left.
    STDMETHOD(Next)
    (LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) PURE;
    // In WmiServer's Enumerator, NextAsync and Clone answer WBEM_E_NOT_SUPPORTED, while Reset,
    // Next and Skip work.
    STDMETHOD(NextAsync)(ULONG uCount, IWbemObjectSink* pSink) PURE;
    STDMETHOD(Clone)(IEnumWbemClassObject** ppEnum) PURE;
    STDMETHOD(Skip)(LONG lTimeout, ULONG nCount) PURE;

protected:
    ~IEnumWbemClassObject() = default;
};

struct IWbemServices : public IUnknown {
    // A const BSTR is OLECHAR* const: the pointer is const but the text is not, so the callee
    // keeps the strings unchanged only by contract.
    STDMETHOD(OpenNamespace)
    (const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx, IWbemServices** ppWorkingNamespace,
     IWbemCallResult** ppResult) PURE;
    STDMETHOD(CancelAsyncCall)(IWbemObjectSink* pSink) PURE;
    STDMETHOD(QueryObjectSink)(LONG lFlags, IWbemObjectSink** ppResponseHandler) PURE;
    STDMETHOD(GetObject)
    (const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx, IWbemClassObject** ppObject,
     IWbemCallResult** ppCallResult) PURE;
    STDMETHOD(GetObjectAsync)
    (const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
     IWbemObjectSink* pResponseHandler) PURE;
    STDMETHOD(PutClass)
    (IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
     IWbemCallResult** ppCallResult) PURE;
    STDMETHOD(PutClassAsync)
    (IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
     IWbemObjectSink* pResponseHandler) PURE;
    STDMETHOD(DeleteClass)
    (const BSTR strClass, LONG lFlags, IWbemContext* pCtx, IWbemCallResult** ppCallResult) PURE;
    STDMETHOD(DeleteClassAsync)
    (const BSTR strClass, LONG lFlags, IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) PURE;
    STDMETHOD(CreateClassEnum)
    (const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) PURE;
    STDMETHOD(CreateClassEnumAsync)
    (const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
     IWbemObjectSink* pResponseHandler) PURE;
    STDMETHOD(PutInstance)
    (IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx, IWbemCallResult** ppCallResult) PURE;
    STDMETHOD(PutInstanceAsync)
    (IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
     IWbemObjectSink* pResponseHandler) PURE;
    STDMETHOD(DeleteInstance)
    (const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
     IWbemCallResult** ppCallResult) PURE;
    STDMETHOD(DeleteInstanceAsync)
    (const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
     IWbemObjectSink* pResponseHandler) PURE;
    STDMETHOD(CreateInstanceEnum)
    (const BSTR strFilter, LONG lFlags, IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) PURE;
    STDMETHOD(CreateInstanceEnumAsync)
    (const BSTR strFilter, LONG lFlags, IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) PURE;
    // The only IWbemServices method that WmiServer answers with data; it takes the language name,
    // which must be WQL, and the query text, and hands back an enumerator through ppEnum.
    STDMETHOD(ExecQuery)
    (const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
     IEnumWbemClassObject** ppEnum) PURE;
    STDMETHOD(ExecQueryAsync)
    (const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
     IWbemObjectSink* pResponseHandler) PURE;
    STDMETHOD(ExecNotificationQuery)
    (const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
     IEnumWbemClassObject** ppEnum) PURE;
    STDMETHOD(ExecNotificationQueryAsync)
    (const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
     IWbemObjectSink* pResponseHandler) PURE;
    STDMETHOD(ExecMethod)
    (const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags, IWbemContext* pCtx,
     IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
     IWbemCallResult** ppCallResult) PURE;
    STDMETHOD(ExecMethodAsync)
    (const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags, IWbemContext* pCtx,
     IWbemClassObject* pInParams, IWbemObjectSink* pResponseHandler) PURE;

protected:
    ~IWbemServices() = default;
};

struct IWbemLocator : public IUnknown {
    // This is the start of the chain: the locator class gives this interface, ConnectServer gives
    // IWbemServices, ExecQuery gives IEnumWbemClassObject, and its Next gives instances that are
    // read with Get.
    STDMETHOD(ConnectServer)
    (const BSTR strNetworkResource, const BSTR strUser, const BSTR strPassword,
     const BSTR strLocale, LONG lSecurityFlags, const BSTR strAuthority, IWbemContext* pCtx,
     IWbemServices** ppNamespace) PURE;

protected:
    ~IWbemLocator() = default;
};

// The COM runtime: apartments, activation, class object registration, task memory and GUID
// texts.
//
// Differences from Windows:
// - A thread must call CoInitialize/CoInitializeEx itself before it activates anything; there is
//   no implicit multithreaded apartment, so a thread without COM gets CO_E_NOTINITIALIZED.
// - Nothing is marshalled between apartments: interface pointers are used directly from any
//   thread, and objects must be safe for the threads that call them.
// - Only in-process servers are activated; a request only for local or remote servers finds
//   nothing but class objects registered with CoRegisterClassObject.
// - Server libraries stay loaded for the life of the process.
#pragma once

#include "minwindef.h"
#include "winerror.h"
#include "guiddef.h"
#include "wtypes.h"
#include "unknwn.h"

#define WINOLEAPI WIN32_EXTERN_C __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE
#define WINOLEAPI_(type) WIN32_EXTERN_C __attribute__((visibility("default"))) type STDAPICALLTYPE

enum tagCOINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};
typedef enum tagCOINIT COINIT;

enum tagCLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_NO_CODE_DOWNLOAD = 0x400,
    CLSCTX_NO_CUSTOM_MARSHAL = 0x1000,
    CLSCTX_ENABLE_CODE_DOWNLOAD = 0x2000,
    CLSCTX_NO_FAILURE_LOG = 0x4000,
    CLSCTX_DISABLE_AAA = 0x8000,
    CLSCTX_ENABLE_AAA = 0x10000,
    CLSCTX_FROM_DEFAULT_CONTEXT = 0x20000,
    CLSCTX_ACTIVATE_32_BIT_SERVER = 0x40000,
    CLSCTX_ACTIVATE_64_BIT_SERVER = 0x80000,
};
typedef enum tagCLSCTX CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL \
    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum tagREGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
};
typedef enum tagREGCLS REGCLS;

// Names a remote machine for activation; remote activation is not supported.
typedef struct _COSERVERINFO COSERVERINFO;

// The entry point an in-process server library exports.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();

// Apartments, per thread. The first call of a thread picks its apartment (S_OK); further calls
// of the same kind count up (S_FALSE); a call of the other kind fails with RPC_E_CHANGED_MODE
// and counts nothing. Each successful call is balanced by one CoUninitialize.
// Differences from Windows: pvReserved must be null (E_INVALIDARG otherwise); unknown flag bits
// give E_INVALIDARG.
WINOLEAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Leaves the apartment once; the last call of a thread revokes the class objects registered in
// its apartment. A call on a thread without COM does nothing.
WINOLEAPI_(void) CoUninitialize(void);

// Creates an object: the class object's IClassFactory::CreateInstance. A class object that
// offers no IClassFactory gives E_NOINTERFACE.
WINOLEAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                           LPVOID* ppv);
// Finds a class object: first those registered with CoRegisterClassObject for a matching
// context, then the in-process server of the class (its DllGetClassObject).
// Differences from Windows: pServerInfo must be null (remote activation: E_NOTIMPL).
WINOLEAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                           REFIID riid, LPVOID* ppv);
// Makes a class object visible to activation in this process until it is revoked or its
// apartment ends.
// Differences from Windows: REGCLS_SUSPENDED and REGCLS_SURROGATE give E_NOTIMPL; single-use
// registrations serve every request, as in-process registrations do on Windows.
WINOLEAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                LPDWORD lpdwRegister);
WINOLEAPI CoRevokeClassObject(DWORD dwRegister);

// Task memory: blocks that cross a COM boundary and are freed by the receiver.
WINOLEAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb);
WINOLEAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
WINOLEAPI_(void) CoTaskMemFree(LPVOID pv);

// GUID texts: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case when written, either case when
// read. StringFromGUID2 answers the characters written with the NUL (39), or 0 when the buffer
// is too small.
WINOLEAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// StringFromCLSID/StringFromIID return a task-memory text the caller frees with CoTaskMemFree.
WINOLEAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
WINOLEAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// A null text gives CLSID_NULL. A text that is not a braced GUID gives CO_E_CLASSSTRING and
// CLSID_NULL.
// Differences from Windows: ProgIDs are not looked up (CO_E_CLASSSTRING).
WINOLEAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// As CLSIDFromString; a text that is not a braced GUID gives E_INVALIDARG.
WINOLEAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// A new random (version 4) GUID.
WINOLEAPI CoCreateGuid(GUID* pguid);

// Activation of COM classes: registered class objects first, then the class's in-process
// server library and its DllGetClassObject.
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"
#include "combaseapi.h"

namespace win32 {

// Finds the file of a class's in-process server: the default value (REG_SZ or REG_EXPAND_SZ,
// taken as it stands) of HKCR\CLSID\{...}\InprocServer32, or the test resolver's answer
// while one is set.
// Errors: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when the class or its server entry is not
// registered; any other error is a failed registry read.
WIN32_INTERNAL Result<std::string> ResolveInprocServer(REFCLSID clsid);

// Replaces the lookup of ResolveInprocServer for tests (an empty function restores it).
// Returns the previous resolver.
using InprocServerResolver = std::function<Result<std::string>(REFCLSID clsid)>;
WIN32_INTERNAL InprocServerResolver SetInprocServerResolverForTests(InprocServerResolver resolver);

// The trust check every in-process server passes before it is loaded: S_OK lets the load go on,
// a failing HRESULT (WinVerifyTrust's answer: unsigned, altered, untrusted root …) refuses it
// and is what activation answers.
WIN32_INTERNAL HRESULT CheckInprocServerTrust(const std::string& path);

// Loads an in-process server library (once per file; it stays loaded) through one open
// descriptor that the trust check reads too, and finds its DllGetClassObject.
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the file is missing,
// HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT) when it cannot be loaded, CO_E_ERRORINDLL when it
// exports no DllGetClassObject, the trust check's answer when it is refused.
WIN32_INTERNAL HRESULT LoadInprocServer(const std::string& path, LPFNGETCLASSOBJECT* entry);

// CoGetClassObject's work, on a thread with COM initialised.
WIN32_INTERNAL HRESULT GetClassObject(REFCLSID clsid, DWORD clsContext, REFIID riid, void** ppv);

}  // namespace win32

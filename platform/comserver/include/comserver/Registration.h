// Self-registration of an in-process COM server library: each class's
// HKCR\CLSID\{...}\InprocServer32 names the library file, with the threading model "Both"
// (the servers' objects are free-threaded).
#pragma once

#include <span>

#include <windows.h>

namespace comserver {

// Registers the classes as served by the library that holds `addressInLibrary` (a function of
// the library itself). SELFREG_E_CLASS when the library's absolute path is unknown or a key
// cannot be written.
HRESULT RegisterInprocServer(const void* addressInLibrary, std::span<const CLSID* const> classes);

// Removes the classes' keys; a class that is not registered is no error.
HRESULT UnregisterClasses(std::span<const CLSID* const> classes);

}  // namespace comserver

// The COM runtime's exported functions keep exceptions inside through the machine's one HRESULT
// guard (zelguard.h): an allocation failure is E_OUTOFMEMORY, anything else E_UNEXPECTED.
#pragma once

#include "minwindef.h"
#include "winerror.h"
#include "zelguard.h"

// Marks a function that calls objects of COM servers, which may be written in C or another
// language and so carry no C++ type information for the sanitizer's dynamic type check.
#define WIN32_NO_SANITIZE_VPTR __attribute__((no_sanitize("vptr")))

namespace win32 {

using zel::ComGuard;

}  // namespace win32

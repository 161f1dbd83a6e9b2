// The file of the loaded library (or program) that holds a given address: what Windows code
// finds with GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) followed by
// GetModuleFileNameW, in one call.
#pragma once

#include <string>

#include "minwindef.h"

namespace win32 {

// The full path of the shared library or program whose image contains `address`; empty, with
// the thread's last error set, when no loaded image contains it or its path cannot be read.
__attribute__((visibility("default"))) std::u16string ModuleFileNameOfAddress(
    const void* address) noexcept;

}  // namespace win32

// Internal: which loaded image holds an address, and its file path.
#pragma once

#include <string>

#include "base/errors.h"

namespace win32 {

// The path of the image (shared library or the program itself) that contains `address`;
// ERROR_MOD_NOT_FOUND when none does, ERROR_NO_UNICODE_TRANSLATION when the path is not UTF-8.
WIN32_INTERNAL Result<std::u16string> ModuleFileNameOfAddressImpl(const void* address);

// The running program's own path.
WIN32_INTERNAL Result<std::string> ProgramPath();

}  // namespace win32

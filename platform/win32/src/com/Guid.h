// GUID texts in the braced registry form.
#pragma once

#include <optional>

#include "base/errors.h"

namespace win32 {

// Characters of "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" without the NUL.
inline constexpr int kGuidTextLength = 38;

// Writes the braced upper-case text and a NUL into out (kGuidTextLength + 1 characters).
void FormatGuid(const GUID& guid, char16_t* out);

// Reads exactly a braced GUID text, digits in either case; nothing before or after it.
std::optional<GUID> ParseGuid(const char16_t* text);

}  // namespace win32

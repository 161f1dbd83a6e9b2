// GUID texts in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <string>

#include <windows.h>

namespace Ambertide::internal {

std::u16string GuidToText(const GUID& guid);

// False (and `guid` untouched) unless the text is exactly one GUID in braces.
bool GuidFromText(const char16_t* text, GUID& guid);

}  // namespace Ambertide::internal

// The machine's UI language, from "machine/language.ini" under the machine root:
//   [Language]
//   UILanguage=0407
// (a language id in hexadecimal). English (United States), 0x0409, when the file or the key is
// missing or the value is not a language id.
#pragma once

#include "base/errors.h"

namespace win32::nls {

WIN32_INTERNAL LANGID UiLanguage();

}  // namespace win32::nls

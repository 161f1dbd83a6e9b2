// National language support: the user's UI language.
#pragma once

#include "minwindef.h"

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01
#define MAKELANGID(p, s) (static_cast<WORD>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p)))

// The UI language from the machine's settings; English (United States), 0x0409, by default.
WINBASEAPI LANGID WINAPI GetUserDefaultUILanguage(void);

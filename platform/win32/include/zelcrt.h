// C runtime functions on UTF-16 text that Windows' C library has and Linux's lacks.
#pragma once

#include "minwindef.h"

// The decimal number at the start of the text, as Windows' _wtol reads it: leading blanks, an
// optional sign, then digits up to the first other character. 0 when there are none (or for a
// null text); LONG_MAX or LONG_MIN when the number does not fit.
WINBASEAPI LONG _wtol(const WCHAR* text);

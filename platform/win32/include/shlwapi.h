// Path helpers of the shell's lightweight utility library.
#pragma once

#include "minwindef.h"

// TRUE when the file or folder exists (a dangling symbolic link does not).
WINBASEAPI BOOL WINAPI PathFileExistsW(LPCWSTR pszPath);

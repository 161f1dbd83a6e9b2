// Path helpers of the shell's lightweight utility library.
#pragma once

#include "minwindef.h"

// TRUE when the file or folder exists (a dangling symbolic link does not).
WINBASEAPI BOOL WINAPI PathFileExistsW(LPCWSTR pszPath);

// TRUE when the text starts with a URL scheme ("scheme:" with a scheme of two or more letters,
// digits, '+', '-' or '.', starting with a letter), as the shell's URL test answers.
WINBASEAPI BOOL WINAPI PathIsURLW(LPCWSTR pszPath);

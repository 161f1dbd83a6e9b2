// Command-line splitting as the shell does it.
#pragma once

#include "minwindef.h"

// Splits a command line by the Windows rules. The result is one block from LocalAlloc (free it
// with LocalFree). An empty command line gives the path of the current program.
WINBASEAPI LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

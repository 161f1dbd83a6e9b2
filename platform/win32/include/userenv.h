// Environment blocks of a user, for starting a program as that user.
#pragma once

#include "minwindef.h"

// Builds a UTF-16 environment block ("A=B\0C=D\0\0") for the token's user: HOME, USER, LOGNAME,
// SHELL, PATH and XDG_RUNTIME_DIR from the user database, DISPLAY and XAUTHORITY of the token's
// session where it has them, and always ZEL_MACHINE_ROOT (the caller's emulated machine); over
// the caller's own environment when bInherit is TRUE, else nothing of the caller's. A null token
// gives the system's block. Free it with DestroyEnvironmentBlock.
WINBASEAPI BOOL WINAPI CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
WINBASEAPI BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment);

// The Linux user a process runs as, for code that judges the bus's stamped originator (the bus
// stamps each message with its sender's uid). Not part of the Windows API: on Windows the same
// judgement is made on the process token's user.
#pragma once

#include "minwindef.h"

// The effective user id of the calling process: the id the bus reads from the peer credentials
// of this process's connection.
WINBASEAPI DWORD WINAPI ZelGetCurrentUserId(void);

// The Linux user id of an access token (the user a program started with it runs as). FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a token, ERROR_INVALID_PARAMETER without uid.
WINBASEAPI BOOL WINAPI ZelGetTokenUserId(HANDLE token, LPDWORD uid);

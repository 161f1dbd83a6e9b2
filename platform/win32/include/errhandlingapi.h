// The calling thread's last error, as GetLastError/SetLastError keep it on Windows.
#pragma once

#include "minwindef.h"

WINBASEAPI DWORD WINAPI GetLastError(void);
WINBASEAPI void WINAPI SetLastError(DWORD dwErrCode);

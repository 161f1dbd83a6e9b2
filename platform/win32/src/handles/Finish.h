// How the exported functions end: the last error is set once and BOOL results follow it.
#pragma once

#include "errhandlingapi.h"
#include "winerror.h"

namespace win32 {

inline BOOL Finish(DWORD error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace win32

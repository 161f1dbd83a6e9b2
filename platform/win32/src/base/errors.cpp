/*
 * Maps errno values to Win32 error codes for the layer's reports. Several errno values share one
 * code; for example EACCES, EPERM, EROFS and EISDIR all become ERROR_ACCESS_DENIED. Any value not
 * listed becomes ERROR_GEN_FAILURE, so the function always answers some Win32 code.
 */
#include "base/errors.h"

namespace win32 {

DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
        // Zero means no failure, so passing errno after a call that succeeded reports
        // ERROR_SUCCESS.
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EBUSY:
            return ERROR_BUSY;
        // A folder used where a file was expected joins the access-denied group.
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        // A resource that is briefly unavailable is reported as busy, the same as EBUSY.
        case EAGAIN:
            return ERROR_BUSY;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EIO:
            return ERROR_GEN_FAILURE;
        case ECONNREFUSED:
            return ERROR_CONNECTION_REFUSED;
        case ECANCELED:
            return ERROR_OPERATION_ABORTED;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        // No such process is reported as a bad argument, like EINVAL.
        case ESRCH:
            return ERROR_INVALID_PARAMETER;
        // Any errno without a case of its own, ELOOP's neighbours included, falls back to a
        // general failure.
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Uses the standard macro, so ERROR_SUCCESS stays 0 and ERROR_FILE_NOT_FOUND (2) becomes
// 0x80070002.
HRESULT HResultFromWin32(DWORD err) {
    return HRESULT_FROM_WIN32(err);
}

}  // namespace win32

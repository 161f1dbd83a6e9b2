// Byte-range locks of open files (LockFileEx, UnlockFileEx).
//
// A lock of the whole file (offset 0, every byte) is an flock lock, which works whatever the
// handle was opened for, as Windows locks do; other ranges are open-file-description locks,
// which need a handle opened for reading (shared) or writing (exclusive). Both belong to the
// open file, so two handles of one process lock against each other as on Windows.
#include <fcntl.h>
#include <sys/file.h>

#include <cstdint>

#include "base/ExportGuard.h"
#include "file/FileHandles.h"
#include "fileapi.h"

namespace {

constexpr uint64_t kWholeFile = 0xFFFFFFFFFFFFFFFFull;

DWORD LockError(int err) {
    return err == EAGAIN || err == EACCES || err == EWOULDBLOCK ? ERROR_LOCK_VIOLATION
                                                                : win32::Win32ErrorFromErrno(err);
}

DWORD ChangeLock(HANDLE file, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED overlapped,
                 short type, bool wait) {
    if (reserved != 0 || overlapped == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (overlapped->hEvent != nullptr) {
        return ERROR_NOT_SUPPORTED;
    }
    auto open = win32::LookupFileHandle(file);
    if (!open) {
        return ERROR_INVALID_HANDLE;
    }
    const uint64_t offset =
        (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    const uint64_t length = (static_cast<uint64_t>(high) << 32) | low;
    if (offset == 0 && length == kWholeFile) {
        const int operation = type == F_UNLCK ? LOCK_UN : type == F_WRLCK ? LOCK_EX : LOCK_SH;
        const int rc = win32::RetryOnEintr(
            [&] { return ::flock(open->fd, operation | (wait ? 0 : LOCK_NB)); });
        return rc == 0 ? ERROR_SUCCESS : LockError(errno);
    }
    if (offset > static_cast<uint64_t>(INT64_MAX) || length == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    const uint64_t room = static_cast<uint64_t>(INT64_MAX) - offset;
    lock.l_len = static_cast<off_t>(length > room ? room : length);
    const int rc = win32::RetryOnEintr(
        [&] { return ::fcntl(open->fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock); });
    if (rc != 0) {
        return errno == EBADF ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : LockError(errno);
    }
    return ERROR_SUCCESS;
}

}  // namespace

WINBASEAPI BOOL WINAPI LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved,
                                  DWORD nNumberOfBytesToLockLow, DWORD nNumberOfBytesToLockHigh,
                                  LPOVERLAPPED lpOverlapped) {
    return win32::GuardExport<BOOL>(FALSE, [&] {
        if ((dwFlags & ~(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)) != 0) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        const short type = (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) != 0 ? F_WRLCK : F_RDLCK;
        return win32::Finish(ChangeLock(hFile, dwReserved, nNumberOfBytesToLockLow,
                                        nNumberOfBytesToLockHigh, lpOverlapped, type,
                                        (dwFlags & LOCKFILE_FAIL_IMMEDIATELY) == 0));
    });
}

WINBASEAPI BOOL WINAPI UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                                    DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped) {
    return win32::GuardExport<BOOL>(FALSE, [&] {
        return win32::Finish(ChangeLock(hFile, dwReserved, nNumberOfBytesToUnlockLow,
                                        nNumberOfBytesToUnlockHigh, lpOverlapped, F_UNLCK, false));
    });
}

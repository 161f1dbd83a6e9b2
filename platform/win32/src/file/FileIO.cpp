// Reading, writing and positioning through file handles.
#include <sys/stat.h>
#include <unistd.h>

#include "fileapi.h"

#include "base/ExportGuard.h"
#include "file/FileHandles.h"

namespace {

// The file behind a handle, or null with ERROR_INVALID_HANDLE set.
std::shared_ptr<win32::OpenFile> FileOrFail(HANDLE handle) {
    // Only handles of the file table resolve here. A search handle or any other value yields null,
    // and callers then return their failure value without setting another error.
    auto file = win32::LookupFileHandle(handle);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return file;
}

// The caller holds file.lock, so the move and the read, write or truncate that follows it are not
// split by another thread. An unknown method fails before lseek, leaving the position where it
// was.
DWORD MoveFilePointer(win32::OpenFile& file, int64_t distance, DWORD method, int64_t* newPos) {
    int whence;
    switch (method) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    const off_t pos = ::lseek(file.fd, static_cast<off_t>(distance), whence);
    if (pos < 0) {
        // A move before the start of the file.
        return errno == EINVAL ? ERROR_NEGATIVE_SEEK : win32::Win32ErrorFromErrno(errno);
    }
    if (newPos != nullptr) {
        *newPos = pos;
    }
    return ERROR_SUCCESS;
}

// The checks ReadFile and WriteFile share: the count is zeroed, then the file behind the handle
// or null with the last error set.
std::shared_ptr<win32::OpenFile> FileForTransfer(HANDLE handle, const void* buffer, DWORD count,
                                                 LPDWORD transferred, LPOVERLAPPED overlapped,
                                                 bool write) {
    // The count is zeroed before any check, so each failing call reports 0 bytes transferred.
    if (transferred != nullptr) {
        *transferred = 0;
    }
    // Overlapped is tested before the handle, so an overlapped call on a bad handle fails with
    // ERROR_NOT_SUPPORTED, not ERROR_INVALID_HANDLE.
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto file = FileOrFail(handle);
    if (file == nullptr) {
        return nullptr;
    }
    // A null buffer is accepted only with a count of 0, which then transfers nothing and succeeds.
    if (buffer == nullptr && count > 0) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // The rights come from the access mask given at open, not from the descriptor's mode, so a
    // handle opened read-write for a truncate still refuses writes it did not ask for.
    if (!(write ? file->canWrite : file->canRead)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return file;
}

// Reads or writes the whole count, or up to the end of the file for a read (success with
// fewer bytes, as Windows reports it); the count done is stored also after a failure.
BOOL Transfer(HANDLE handle, void* buffer, DWORD count, LPDWORD transferred,
              LPOVERLAPPED overlapped, bool write) {
    auto file = FileForTransfer(handle, buffer, count, transferred, overlapped, write);
    if (file == nullptr) {
        return FALSE;
    }
    // The lock spans the whole loop, so two transfers on one handle never interleave their chunks
    // or move the shared position between them.
    std::lock_guard<std::mutex> guard(file->lock);
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    DWORD err = ERROR_SUCCESS;
    // Short reads and writes are retried from where they stopped. Reading 100 bytes from a file
    // with 60 left gives n = 60, then n = 0, so done is 60 and the call succeeds.
    while (done < count) {
        const ssize_t n = win32::RetryOnEintr([&] {
            return write ? ::write(file->fd, bytes + done, count - done)
                         : ::read(file->fd, bytes + done, count - done);
        });
        if (n < 0) {
            err = win32::Win32ErrorFromErrno(errno);
            break;
        }
        if (n == 0) {
            // A write that makes no progress would loop forever, so it ends as ERROR_WRITE_FAULT;
            // a read of 0 bytes is the end of the file.
            err = write ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Bytes already moved before an error are still reported. done never exceeds count, a DWORD,
    // so the cast keeps it.
    if (transferred != nullptr) {
        *transferred = static_cast<DWORD>(done);
    }
    return win32::Finish(err);
}

}  // namespace

// Differences from Windows: overlapped I/O fails with ERROR_NOT_SUPPORTED.
WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        return Transfer(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
                        false);
    });
}

// Differences from Windows: overlapped I/O fails with ERROR_NOT_SUPPORTED.
WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        return Transfer(hFile, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite,
                        lpNumberOfBytesWritten, lpOverlapped, true);
    });
}

WINBASEAPI BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto file = FileOrFail(hFile);
        if (file == nullptr) {
            return FALSE;
        }
        // Flushing needs write access, as on Windows; fsync then pushes the data and metadata to
        // the disk.
        if (!file->canWrite) {
            return win32::Finish(ERROR_ACCESS_DENIED);
        }
        const int rc = win32::RetryOnEintr([&] { return ::fsync(file->fd); });
        return win32::Finish(rc == 0 ? ERROR_SUCCESS : win32::Win32ErrorFromErrno(errno));
    });
}

WINBASEAPI BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto file = FileOrFail(hFile);
        if (file == nullptr) {
            return FALSE;
        }
        if (!file->canWrite) {
            return win32::Finish(ERROR_ACCESS_DENIED);
        }
        // The lock keeps a pointer move from landing between reading the position and truncating.
        // ftruncate also grows the file: at position 10 in a 4-byte file, it becomes 10 bytes,
        // with zeros after the fourth byte.
        std::lock_guard<std::mutex> guard(file->lock);
        const off_t pos = ::lseek(file->fd, 0, SEEK_CUR);
        const int rc =
            pos < 0 ? -1 : win32::RetryOnEintr([&] { return ::ftruncate(file->fd, pos); });
        return win32::Finish(rc == 0 ? ERROR_SUCCESS : win32::Win32ErrorFromErrno(errno));
    });
}

WINBASEAPI BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                        PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto file = FileOrFail(hFile);
        if (file == nullptr) {
            return FALSE;
        }
        std::lock_guard<std::mutex> guard(file->lock);
        int64_t pos = 0;
        const DWORD err = MoveFilePointer(*file, liDistanceToMove.QuadPart, dwMoveMethod, &pos);
        if (err == ERROR_SUCCESS && lpNewFilePointer != nullptr) {
            lpNewFilePointer->QuadPart = pos;
        }
        return win32::Finish(err);
    });
}

WINBASEAPI DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove,
                                       PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    return win32::GuardExport<DWORD>(INVALID_SET_FILE_POINTER, [&]() -> DWORD {
        auto file = FileOrFail(hFile);
        if (file == nullptr) {
            return INVALID_SET_FILE_POINTER;
        }
        // Without a high part the distance is a signed 32-bit value; with one, a 64-bit value.
        const int64_t distance =
            lpDistanceToMoveHigh == nullptr
                ? static_cast<int64_t>(lDistanceToMove)
                : static_cast<int64_t>(
                      (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                      static_cast<uint32_t>(lDistanceToMove));
        std::lock_guard<std::mutex> guard(file->lock);
        int64_t pos = 0;
        // Examples: a high part of -1 with a low part of 0xFFFFFFF6 gives -10. A high part of 0
        // with the same low part gives 4294967286, while without a high pointer that low part is
        // the LONG -10.
        const DWORD err = MoveFilePointer(*file, distance, dwMoveMethod, &pos);
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return INVALID_SET_FILE_POINTER;
        }
        // With a high pointer it gets bits 32-63 of the new position. Without one, a position
        // above 0xFFFFFFFE fails, since its low part alone would be wrong or equal
        // INVALID_SET_FILE_POINTER.
        if (lpDistanceToMoveHigh != nullptr) {
            *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
        } else if (pos > 0xFFFFFFFEll) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
        // A position whose low part is INVALID_SET_FILE_POINTER is told apart by error 0.
        SetLastError(ERROR_SUCCESS);
        // Example: a position of 0x100000005 returns 5 and stores 1 in the high part.
        return static_cast<DWORD>(static_cast<uint64_t>(pos) & 0xFFFFFFFFu);
    });
}

WINBASEAPI BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto file = FileOrFail(hFile);
        if (file == nullptr) {
            return FALSE;
        }
        if (lpFileSize == nullptr) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        struct stat st {};
        if (::fstat(file->fd, &st) != 0) {
            return win32::Finish(win32::Win32ErrorFromErrno(errno));
        }
        // Folders report a size of 0 rather than st_size.
        lpFileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
        return win32::Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(hFile, &size)) {
        return INVALID_FILE_SIZE;
    }
    if (lpFileSizeHigh != nullptr) {
        *lpFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
    }
    // The error is cleared so that a size whose low part equals INVALID_FILE_SIZE can be told
    // apart from a failure, which keeps GetFileSizeEx's error. For example, 0x1FFFFFFFF returns
    // 0xFFFFFFFF with a high part of 1.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) & 0xFFFFFFFFu);
}

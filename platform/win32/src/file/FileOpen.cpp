/*
 * Turns a CreateFileW request into one open(2) call and registers the descriptor as a file handle.
 * OpenOrCreateFile first rejects unknown flags, bad dispositions and invalid names. It then stats
 * the path to apply the Windows rules for folders, existing files and read-only files, builds the
 * open flags and maps open's errors. CreateFileW converts the wide path, refuses templates and
 * security descriptors, and sets ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS found the
 * file already there.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileapi.h"

#include "base/ExportGuard.h"
#include "file/FileHandles.h"
#include "file/Files.h"
#include "file/Paths.h"

namespace win32 {
namespace {

constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
// Hints that change nothing on Linux; every other flag is refused.
constexpr DWORD kAcceptedFlags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_RANDOM_ACCESS |
                                 FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_DELETE_ON_CLOSE |
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_NO_BUFFERING;
constexpr DWORD kAttributeBits = 0x0000FFFFu;

}  // namespace

Result<CreatedFile> OpenOrCreateFile(const std::string& path, DWORD access, DWORD disposition,
                                     DWORD flagsAndAttributes) {
    using R = Result<CreatedFile>;
    // Flags sit above the low 16 attribute bits, so attributes such as FILE_ATTRIBUTE_READONLY
    // never trip the kAcceptedFlags test.
    const DWORD flags = flagsAndAttributes & ~kAttributeBits;
    if ((flags & ~kAcceptedFlags) != 0) {
        return R::Fail(ERROR_NOT_SUPPORTED);
    }
    // The five dispositions run from CREATE_NEW (1) to TRUNCATE_EXISTING (5); any other value
    // fails here.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    // GENERIC_ALL counts as both rights. An access of 0 gives neither, so the file opens O_RDONLY
    // and both ReadFile and WriteFile refuse it.
    const bool wantRead = (access & kReadRights) != 0;
    const bool wantWrite = (access & kWriteRights) != 0;
    if (disposition == TRUNCATE_EXISTING && !wantWrite) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    if (!IsValidNameForCreate(path)) {
        return R::Fail(ERROR_INVALID_NAME);
    }

    struct stat st {};
    // stat follows links, so a link to a folder takes the folder rules and a dangling link counts
    // as missing.
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed) {
        if (S_ISDIR(st.st_mode)) {
            // Folders open only for queries, with backup semantics, as on Windows.
            if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite || disposition == CREATE_NEW ||
                disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
                // CREATE_NEW on a folder reports the name as taken; every other refused folder
                // request is ERROR_ACCESS_DENIED.
                return R::Fail(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
            }
        } else if (disposition == CREATE_NEW) {
            return R::Fail(ERROR_FILE_EXISTS);
        } else if (IsReadOnlyFile(st) &&
                   (wantWrite || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING ||
                    (flags & FILE_FLAG_DELETE_ON_CLOSE))) {
            return R::Fail(ERROR_ACCESS_DENIED);
        }
    } else if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        return R::Fail(MissingPathError(path));
    }

    int oflags = O_CLOEXEC;
    if (wantRead && wantWrite) {
        oflags |= O_RDWR;
    } else if (wantWrite) {
        oflags |= O_WRONLY;
    } else {
        oflags |= O_RDONLY;
    }
    if (wantWrite && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) {
        oflags |= O_APPEND;  // FILE_APPEND_DATA alone: every write goes to the end
    }
    if (flags & FILE_FLAG_WRITE_THROUGH) {
        oflags |= O_DSYNC;
    }
    switch (disposition) {
        case CREATE_NEW:
            oflags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            oflags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_ALWAYS:
            oflags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            oflags |= O_TRUNC;
            break;
        default:
            break;
    }
    // Only CREATE_ALWAYS gets here, since TRUNCATE_EXISTING already needs write access. canWrite
    // below still follows the request, so writes through the handle stay refused.
    if (oflags & O_TRUNC && !(oflags & (O_WRONLY | O_RDWR))) {
        oflags = (oflags & ~O_RDONLY) | O_RDWR;  // CREATE_ALWAYS with read-only access
    }
    // The mode applies only when open creates the file; a 0444 file created this way still comes
    // back from this open with a writable descriptor.
    const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : kNewFileMode;
    const int fd = RetryOnEintr([&] { return ::open(path.c_str(), oflags, mode); });
    if (fd < 0) {
        const int err = errno;
        // EEXIST here means the name appeared between the stat and a CREATE_NEW open.
        if (err == EEXIST) {
            return R::Fail(ERROR_FILE_EXISTS);
        }
        if (err == ENOENT) {
            return R::Fail(MissingPathError(path));
        }
        return R::Fail(Win32ErrorFromErrno(err));
    }
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    file->canRead = wantRead;
    file->canWrite = wantWrite;
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) {
        file->deleteOnClosePath = path;
    }
    // On a full table the last reference drops here, and ~OpenFile closes the descriptor and
    // unlinks a delete-on-close file.
    HANDLE handle = AddFileHandle(std::move(file));
    if (handle == nullptr) {
        return R::Fail(ERROR_TOO_MANY_OPEN_FILES);
    }
    // existed is reported only for OPEN_ALWAYS and CREATE_ALWAYS. CREATE_ALWAYS over an existing
    // file gives true, while OPEN_EXISTING of the same file gives false.
    return R::Ok(CreatedFile{handle, existed && disposition != CREATE_NEW &&
                                         disposition != TRUNCATE_EXISTING &&
                                         disposition != OPEN_EXISTING});
}

}  // namespace win32

// Differences from Windows: share modes are not enforced; security descriptors, templates,
// overlapped I/O and flags other than the hints listed in FileOpen.cpp fail with
// ERROR_NOT_SUPPORTED; paths compare with case.
WINBASEAPI HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile) {
    (void)dwShareMode;
    return win32::GuardExport(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        if (hTemplateFile != nullptr || (lpSecurityAttributes != nullptr &&
                                         lpSecurityAttributes->lpSecurityDescriptor != nullptr)) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return INVALID_HANDLE_VALUE;
        }
        auto path = win32::ToLinuxPath(lpFileName);
        if (!path.ok()) {
            SetLastError(path.error);
            return INVALID_HANDLE_VALUE;
        }
        auto created = win32::OpenOrCreateFile(path.value, dwDesiredAccess, dwCreationDisposition,
                                               dwFlagsAndAttributes);
        if (!created.ok()) {
            SetLastError(created.error);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(created.value.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return created.value.handle;
    });
}

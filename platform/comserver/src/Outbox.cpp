/*
 * Outbox.cpp resolves the outbox's path under the machine root and keeps two count files beside
 * it: one counts the lines that were dropped and the other counts the bytes appended by writers
 * other than root. Append creates the missing folders and opens the file for appending, then takes
 * an exclusive flock. While it holds that lock it checks the size limit, root's reserved part and
 * the volume margin, updates the count files and writes the line. Read takes a shared flock, so it
 * waits for any append in progress. Clear deletes all three files, which resets both counts.
 */
#include "comserver/Outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/VolumeSpace.h"
#include "base/errors.h"
#include "machine/MachineRoot.h"

namespace comserver {
namespace {

// Stores the message only when the caller asked for one, and passes hr through unchanged.
HRESULT Fail(HRESULT hr, const std::string& what, std::string* error) {
    if (error != nullptr) {
        *error = what;
    }
    return hr;
}

HRESULT FailErrno(const std::string& what, std::string* error) {
    // errno is saved at once, because building the message string could overwrite it.
    const int err = errno;
    return Fail(win32::HResultFromWin32(win32::Win32ErrorFromErrno(err)),
                what + ": " + std::strerror(err), error);
}

// Creates the folder and those above it (mode 0755).
HRESULT MakeFolders(const std::string& folder, std::string* error) {
    // The search starts at 1 to skip the leading slash of an absolute path. For "/a/b" it makes
    // "/a", and then, once find returns npos, it makes "/a/b" and stops.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        // A folder that already exists is not an error, so creating the same folder again, or
        // doing it in several processes at the same time, succeeds.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return FailErrno("Cannot create the outbox folder", error);
        }
        if (slash == std::string::npos) {
            return S_OK;
        }
    }
}

// The count in a drop file (0 when it is empty or unreadable).
uint64_t ReadCount(int fd) {
    // At most 31 bytes are read, which leaves the final zero in place.
    char text[32] = {};
    const ssize_t got = win32::RetryOnEintr([&] { return ::pread(fd, text, sizeof text - 1, 0); });
    uint64_t count = 0;
    // Only leading digits count, so "12\n" gives 12 and an empty file gives 0.
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        count = count * 10 + uint64_t(text[i] - '0');
    }
    return count;
}

// Adds to the count in a count file beside the outbox (the caller holds the outbox's lock); the
// new count, 0 when it could not be kept.
uint64_t AddToCount(const std::string& path, uint64_t add) {
    // The file is created if it is missing, which starts the count at 0. A link is refused, as it
    // is for the outbox itself.
    const int fd = win32::RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644); });
    if (fd < 0) {
        return 0;
    }
    const uint64_t count = ReadCount(fd) + add;
    const std::string text = std::to_string(count);
    // The new text may be shorter than the old one, so the file is first truncated and then
    // written at offset 0, which leaves no old digits behind.
    const bool kept =
        ::ftruncate(fd, 0) == 0 && win32::RetryOnEintr([&] {
                                       return ::pwrite(fd, text.data(), text.size(), 0);
                                   }) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // Callers treat 0 as a failure. A successful add of at least 1 can never give 0.
    return kept ? count : 0;
}

std::string DropFile(const std::string& outbox) {
    return outbox + ".dropped";
}

std::string OthersFile(const std::string& outbox) {
    return outbox + ".others";
}

// The count in a count file, 0 when there is none.
uint64_t CountIn(const std::string& path) {
    const int fd = win32::RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
    if (fd < 0) {
        return 0;
    }
    const uint64_t count = ReadCount(fd);
    ::close(fd);
    return count;
}

}  // namespace

HRESULT Outbox::Path(std::string& path, std::string* error) const {
    // The path is resolved again on every call, so the machine root is read each time.
    const win32::Result<std::string> resolved = win32::MachinePath(relativePath_);
    if (!resolved.ok()) {
        return Fail(win32::HResultFromWin32(resolved.error),
                    "The machine root is not usable (ZEL_MACHINE_ROOT)", error);
    }
    path = resolved.value;
    return S_OK;
}

bool Outbox::LeavesMargin(const std::string& path, uint64_t bytes) const {
    win32::VolumeFreeBytes read;
    // A reader supplied by the test, which returns a bool and an out-parameter, is adapted to a
    // Result. Its failure becomes ERROR_READ_FAULT. If no reader was given, the Result-based
    // reader is left empty.
    if (volumeFree_) {
        read = [this](const std::string& on) {
            uint64_t count = 0;
            return volumeFree_(on, count) ? win32::Result<uint64_t>::Ok(count)
                                          : win32::Result<uint64_t>::Fail(ERROR_READ_FAULT);
        };
    }
    return win32::LeavesFree(read, path, bytes, freeMargin_);
}

HRESULT Outbox::Append(const std::string& line, std::string* error) const {
    // The effective uid decides the writer: 0 is root, and any other uid is treated as another
    // user.
    return Append(line, ::geteuid() == 0 ? Writer::Root : Writer::Other, error);
}

HRESULT Outbox::Append(const std::string& line, Writer writer, std::string* error) const {
    std::string path;
    if (const HRESULT hr = Path(path, error); FAILED(hr)) {
        return hr;
    }
    // This is the parent folder of the resolved path, taken up to its last slash.
    if (const HRESULT hr = MakeFolders(path.substr(0, path.rfind('/')), error); FAILED(hr)) {
        return hr;
    }
    // The newline is part of the single write, so the line and its break always land together.
    const std::string text = line + "\n";
    const int fd = win32::RetryOnEintr(
        // No link followed and no FIFO waited on; what was opened is checked below.
        [&] {
            return ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          0644);
        });
    if (fd < 0) {
        return FailErrno("Cannot open the outbox", error);
    }
    HRESULT hr = S_OK;
    // This lock is released by close. Every check and count below runs under it, so concurrent
    // appends cannot both pass the limit.
    if (win32::RetryOnEintr([&] { return ::flock(fd, LOCK_EX); }) != 0) {
        hr = FailErrno("Cannot lock the outbox", error);
    }
    struct stat status {};
    if (SUCCEEDED(hr) && ::fstat(fd, &status) != 0) {
        hr = FailErrno("Cannot read the outbox's size", error);
    }
    if (SUCCEEDED(hr) && !S_ISREG(status.st_mode)) {
        errno = EINVAL;
        hr = FailErrno("The outbox is not a regular file", error);
    }
    // Root may fill the outbox; the others together stop short of root's part.
    const bool fits =
        writer == Writer::Root
            ? static_cast<uint64_t>(status.st_size) + text.size() <= maxBytes_
            : static_cast<uint64_t>(status.st_size) + text.size() <= maxBytes_ &&
                  CountIn(OthersFile(path)) + text.size() <= OthersMaxBytes(maxBytes_);
    // With the default 16 MiB limit, root's line fits while the file stays at or below 16 MiB.
    // Other writers also stop once their counted bytes would pass 12 MiB, which leaves 4 MiB for
    // root. The message reports the count that was kept, or 0 if the drop file could not be
    // written.
    if (SUCCEEDED(hr) && !fits) {
        const uint64_t dropped = AddToCount(DropFile(path), 1);
        hr = Fail(win32::HResultFromWin32(ERROR_DISK_FULL),
                  "The outbox is full: " + std::to_string(dropped) + " line(s) dropped", error);
    }
    // Root's lines may take the volume's last bytes; the others' leave the margin to root.
    if (SUCCEEDED(hr) && writer == Writer::Other && !LeavesMargin(path, text.size())) {
        const uint64_t dropped = AddToCount(DropFile(path), 1);
        hr = Fail(win32::HResultFromWin32(ERROR_DISK_FULL),
                  "The volume keeps too little free space: " + std::to_string(dropped) +
                      " line(s) dropped",
                  error);
    }
    // The bytes from other writers are counted before the write, while the lock is still held, so
    // the next writer's check already includes this line. AddToCount only returns 0 on failure,
    // because this call always adds at least the newline.
    if (SUCCEEDED(hr) && writer == Writer::Other &&
        AddToCount(OthersFile(path), text.size()) == 0) {
        hr = FailErrno("Cannot count the outbox's lines of other users", error);
    }
    // Each write may be partial, so the loop continues from the offset reached until the whole
    // line is written or a write returns 0 or an error.
    for (size_t done = 0; SUCCEEDED(hr) && done < text.size();) {
        const ssize_t put = win32::RetryOnEintr(
            [&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (put <= 0) {
            hr = FailErrno("Cannot write the outbox", error);
        } else {
            done += static_cast<size_t>(put);
        }
    }
    ::close(fd);
    return hr;
}

HRESULT Outbox::Read(std::string& text, std::string* error) const {
    text.clear();
    std::string path;
    if (const HRESULT hr = Path(path, error); FAILED(hr)) {
        return hr;
    }
    // A missing outbox is not an error. It reads as empty text and gives S_OK.
    const int fd = win32::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return errno == ENOENT ? S_OK : FailErrno("Cannot open the outbox", error);
    }
    HRESULT hr = S_OK;
    if (win32::RetryOnEintr([&] { return ::flock(fd, LOCK_SH); }) != 0) {
        hr = FailErrno("Cannot lock the outbox", error);
    }
    char buffer[8192];
    // The loop reads 8 KiB chunks until end of file. The shared lock makes sure no append is half
    // done.
    while (SUCCEEDED(hr)) {
        const ssize_t got = win32::RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) {
            hr = FailErrno("Cannot read the outbox", error);
        } else if (got == 0) {
            break;
        } else {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return hr;
}

HRESULT Outbox::Dropped(uint64_t& count, std::string* error) const {
    count = 0;
    std::string path;
    if (const HRESULT hr = Path(path, error); FAILED(hr)) {
        return hr;
    }
    const int fd = win32::RetryOnEintr(
        [&] { return ::open(DropFile(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
    if (fd < 0) {
        // A missing drop file means nothing was dropped, so count stays 0.
        return errno == ENOENT ? S_OK : FailErrno("Cannot open the outbox's drop count", error);
    }
    count = ReadCount(fd);
    ::close(fd);
    return S_OK;
}

HRESULT Outbox::Clear(std::string* error) const {
    std::string path;
    if (const HRESULT hr = Path(path, error); FAILED(hr)) {
        return hr;
    }
    // No lock is taken here. The outbox is removed first and then each count file. A missing file
    // counts as already cleared.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return FailErrno("Cannot clear the outbox", error);
    }
    if (::unlink(DropFile(path).c_str()) != 0 && errno != ENOENT) {
        return FailErrno("Cannot clear the outbox's drop count", error);
    }
    if (::unlink(OthersFile(path).c_str()) != 0 && errno != ENOENT) {
        return FailErrno("Cannot clear the outbox's count of other users' lines", error);
    }
    return S_OK;
}

}  // namespace comserver

/*
 * Signals owner writes across processes with a record lock on byte 0 of the lock file: Announce
 * holds a shared read lock until Done, and Waiting or AwaitNone probe for it from the service
 * side. Read locks do not conflict with one another, so several owner writes can announce at once.
 */
#include "registry/OwnerWrites.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "file/Files.h"

namespace win32::registry::owner {

namespace {

// The one byte the owner's writes lock for reading; the service only asks about it.
struct flock LockByte(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock;
}

int Control(int fd, int command, struct flock& lock) {
    int rc = 0;
    do {
        // F_SETLK and F_GETLK never block, but a signal can still interrupt them, so the call is
        // retried on EINTR.
        rc = ::fcntl(fd, command, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

Result<int> OpenOwnersFile(const std::string& path, bool create) {
    const FileCheck check{.kind = FileCheck::Kind::RegularFile,
                          .owner = ::geteuid(),
                          .refusedBits = 0,
                          .mode = kOwnerOnlyFileMode,
                          .create = create};
    auto opened = OpenCheckedFile(path, O_RDWR, check);
    // Each refusal of the file's kind or owner becomes ERROR_ACCESS_DENIED; other results, success
    // included, pass through.
    switch (opened.error) {
        case ERROR_CANT_RESOLVE_FILENAME:
        case ERROR_BAD_FILE_TYPE:
        case ERROR_DIRECTORY_NOT_SUPPORTED:
        case ERROR_INVALID_OWNER:
            return Result<int>::Fail(ERROR_ACCESS_DENIED);
        default:
            return opened;
    }
}

Result<int> OpenLock(const std::string& databasePath) {
    // The lock sits in the database's directory: "a/b.db" gives "a/owner-writes.lock".
    return OpenOwnersFile(databasePath.substr(0, databasePath.rfind('/')) + "/owner-writes.lock",
                          true);
}

void Announce(int lock) {
    struct flock byte = LockByte(F_RDLCK);
    if (Control(lock, F_SETLK, byte) != 0) {
        static std::once_flag once;
        // errno is saved before call_once and fprintf can change it; the message is printed once
        // per process.
        const int error = errno;
        std::call_once(once, [error] {
            std::fprintf(stderr,
                         "The registry's owner-writes lock cannot be taken (errno %d): the "
                         "owner's writes wait in turn with the registry service's.\n",
                         error);
        });
    }
}

void Done(int lock) {
    struct flock byte = LockByte(F_UNLCK);
    (void)Control(lock, F_SETLK, byte);
}

bool Waiting(int lock) {
    // Asks without taking anything, so an owner's write never waits for the question. The
    // process's own locks are never answered: the writes of one process queue in the process.
    struct flock byte = LockByte(F_WRLCK);
    // F_GETLK leaves l_type F_UNLCK only when no other process holds a lock on the byte that would
    // conflict with a write lock, which any read lock does.
    return Control(lock, F_GETLK, byte) == 0 && byte.l_type != F_UNLCK;
}

bool AwaitNone(int lock, int& pauses) {
    // pauses is decremented in place, so one budget spans several calls; when nobody is waiting,
    // true comes back at once and no pause is spent.
    while (Waiting(lock)) {
        if (pauses <= 0) {
            return false;
        }
        --pauses;
        ::usleep(1000);
    }
    return true;
}

}  // namespace win32::registry::owner

#include "synch/SharedObject.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "base/text.h"
#include "file/Files.h"
#include "machine/MachineRoot.h"
#include "process/ProcessInfo.h"
#include "session/Sessions.h"

namespace win32 {
namespace {

constexpr uint32_t kMagic = 0x5A4B4F42;  // "ZKOB"

struct Me {
    pid_t pid;
    uint64_t start;
};

Me CurrentProcess() {
    // Cached per pid, so a forked child sees its own identity.
    static thread_local pid_t cachedPid = 0;
    static thread_local uint64_t cachedStart = 0;
    const pid_t pid = ::getpid();
    if (pid != cachedPid) {
        cachedPid = pid;
        cachedStart = CurrentProcessStartTime();
    }
    return Me{cachedPid, cachedStart};
}

// Drops the holders that died and answers how many handles live processes still hold.
uint64_t LiveHolders(SharedObjectState* state) {
    uint64_t live = 0;
    for (auto& holder : state->holders) {
        if (holder.count == 0) {
            continue;
        }
        if (!IsProcessAlive(holder.pid, holder.startTime)) {
            holder = ObjectHolder{};
            continue;
        }
        live += holder.count;
    }
    return live;
}

DWORD AddHolder(SharedObjectState* state) {
    const Me me = CurrentProcess();
    ObjectHolder* free = nullptr;
    for (auto& holder : state->holders) {
        if (holder.count != 0 && holder.pid == me.pid && holder.startTime == me.start) {
            ++holder.count;
            return ERROR_SUCCESS;
        }
        if (holder.count == 0 && free == nullptr) {
            free = &holder;
        }
    }
    if (free == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *free = ObjectHolder{me.pid, 1, me.start};
    return ERROR_SUCCESS;
}

void RemoveHolder(SharedObjectState* state) {
    const Me me = CurrentProcess();
    for (auto& holder : state->holders) {
        if (holder.count != 0 && holder.pid == me.pid && holder.startTime == me.start) {
            if (--holder.count == 0) {
                holder = ObjectHolder{};
            }
            return;
        }
    }
}

DWORD InitialiseLock(pthread_mutex_t* lock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(rc);
}

Result<SharedObjectState*> MapState(int fd) {
    void* address = ::mmap(nullptr, kObjectHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        return Result<SharedObjectState*>::Fail(Win32ErrorFromErrno(errno));
    }
    return Result<SharedObjectState*>::Ok(static_cast<SharedObjectState*>(address));
}

// Gives a new object's file all its space now (a section's too, as Windows commits a section
// backed by the paging file when it is made): a page of a mapping that has none on a full volume
// is a signal in whoever touches it, where this is ERROR_DISK_FULL to the creator.
DWORD GiveSpace(int fd, uint64_t bytes) {
    int rc = EINTR;
    while (rc == EINTR) {
        rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    }
    return rc == 0 ? DWORD(ERROR_SUCCESS) : Win32ErrorFromErrno(rc);
}

DWORD InitialiseNew(int fd, const ObjectRequest& request, StateMapping& out) {
    if (DWORD error = GiveSpace(fd, kObjectHeaderSize + request.sectionSize)) {
        return error;
    }
    auto mapped = MapState(fd);
    if (!mapped.ok()) {
        return mapped.error;
    }
    StateMapping state(mapped.value);
    if (DWORD error = InitialiseLock(&state->lock)) {
        return error;
    }
    state->type = static_cast<uint32_t>(request.type);
    state->sectionSize = request.sectionSize;
    if (request.initialise != nullptr) {
        request.initialise(state.get(), request.context);
    }
    AddHolder(state.get());
    // The magic is written last: a creator that dies before it leaves a file others discard.
    __atomic_store_n(&state->magic, kMagic, __ATOMIC_RELEASE);
    out = std::move(state);
    return ERROR_SUCCESS;
}

// The folder at the path, opened without following a link or blocking: a folder of `owner`,
// given `mode` (sticky bit included, whatever the umask) when `give` and it differs.
DWORD CheckObjectFolder(const std::string& path, uid_t owner, mode_t mode, bool give) {
    FileCheck check = OwnFileCheck();
    check.kind = FileCheck::Kind::Folder;
    check.owner = owner;
    check.refusedBits = 0;  // a session's folder is open to every user's objects
    auto opened = OpenCheckedFile(path, O_RDONLY, check);
    if (!opened.ok()) {
        return opened.error;
    }
    const UniqueFd fd(opened.value);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (give && (st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

// A user's folder of the machine: made when missing (the user's own, of the given mode), else
// a real folder that is there, never a link another user put in its place (ERROR_ACCESS_DENIED).
DWORD MakeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
        return CheckObjectFolder(path, ::geteuid(), mode, true);  // not narrowed by the umask
    }
    if (errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    return S_ISDIR(st.st_mode) ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_ACCESS_DENIED);
}

// Moves what is at the path to a name of its own beside it, never over something already there
// (a name another user took first, or a move earlier in the same second).
DWORD MoveAside(const std::string& path) {
    static std::atomic<uint32_t> moves{0};
    const std::string base = path + ".untrusted-" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::time(nullptr)) + "-";
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string aside = base + std::to_string(moves.fetch_add(1));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return ERROR_SUCCESS;
        }
        if (errno != EEXIST) {
            return Win32ErrorFromErrno(errno);
        }
    }
    return ERROR_ALREADY_EXISTS;
}

// A root process's folder of the machine: a real folder owned by root, of the given mode. A
// folder some user made in its place (or a link) is moved aside, never used: what it holds is
// the user's, and its owner could swap it for a link at any time. The mode is given through a
// descriptor opened without following a link, so nothing put there meanwhile is changed.
DWORD EnsureRootFolder(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != 0)) {
        if (const DWORD error = MoveAside(path); error != ERROR_SUCCESS) {
            return error;
        }
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    const DWORD checked = CheckObjectFolder(path, 0, mode, true);
    // Whatever took the name between the move and the check is refused, not followed.
    return checked == ERROR_SUCCESS ? checked : DWORD(ERROR_ACCESS_DENIED);
}

std::atomic<int64_t> lockLimitMs{30000};
constexpr std::chrono::milliseconds kLockGrace{2000};

// Takes an flock by the deadline. flock has no timed form, so a held lock is tried again at
// growing intervals (1 ms up to 50 ms); the lock is only ever held for a moment.
int FlockBy(int fd, Deadline deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
            return 0;
        }
        if (errno != EWOULDBLOCK) {
            return errno;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return ETIMEDOUT;
        }
        std::this_thread::sleep_for(std::min<Deadline::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// The namespace folder's lock serialises creating, opening and removing the objects of one
// user (of root, in the global folder). Its file is the user's alone (OpenOwnerOnlyFile): no
// other user can open it, so no other user can hold it and stall this process. A process of the
// same user holding it longer than ObjectLockLimit() makes it fail with ERROR_TIMEOUT.
class FolderLock {
public:
    explicit FolderLock(const std::string& lockPath) {
        auto fd = OpenOwnerOnlyFile(lockPath);
        if (!fd.ok()) {
            error_ = fd.error;
            return;
        }
        fd_.reset(fd.value);
        const int failed = FlockBy(fd_.get(), std::chrono::steady_clock::now() + ObjectLockLimit());
        if (failed != 0) {
            error_ = failed == ETIMEDOUT ? ERROR_TIMEOUT : Win32ErrorFromErrno(failed);
            fd_.reset();
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    DWORD error() const { return error_; }

private:
    UniqueFd fd_;
    DWORD error_ = ERROR_SUCCESS;
};

bool StartsWith(const char16_t* name, std::u16string_view prefix) {
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = name[i];
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        if (c != prefix[i]) {  // also stops at the terminating null
            return false;
        }
    }
    return true;
}

}  // namespace

Result<ObjectPath> ObjectPathForName(const char16_t* name) {
    using R = Result<ObjectPath>;
    std::string folder;
    const char16_t* rest = name;
    bool global = false;
    if (StartsWith(name, u"global\\")) {
        folder = "global";
        global = true;
        rest += 7;
    } else {
        if (StartsWith(name, u"local\\")) {
            rest += 6;
        }
        folder = "session-" + std::to_string(CurrentSessionId());
    }
    const size_t length = WideLength(rest);
    if (length == 0) {
        return R::Fail(ERROR_INVALID_NAME);
    }
    if (WideLength(name) > MAX_PATH) {
        return R::Fail(ERROR_FILENAME_EXCED_RANGE);
    }
    const std::u16string_view text(rest, length);
    if (text.find(u'\\') != std::u16string_view::npos) {
        return R::Fail(ERROR_PATH_NOT_FOUND);
    }
    auto utf8 = Utf16ToUtf8(text);
    if (!utf8) {
        return R::Fail(ERROR_INVALID_NAME);
    }
    // One file name per object name: '/', '%', control characters and a leading '.' are
    // written as %XX, every other byte as it is (names are case-sensitive, like Windows').
    std::string file;
    for (size_t i = 0; i < utf8->size(); ++i) {
        const auto c = static_cast<unsigned char>((*utf8)[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '%' || (i == 0 && c == '.')) {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            file += escaped;
        } else {
            file.push_back(static_cast<char>(c));
        }
    }
    if (file.size() > 255) {
        return R::Fail(ERROR_FILENAME_EXCED_RANGE);
    }
    auto objects = MachinePath("kernel/objects");
    if (!objects.ok()) {
        return R::Fail(objects.error);
    }
    return R::Ok(ObjectPath{objects.value + "/" + folder, file, global});
}

Result<std::shared_ptr<SharedObject>> SharedObject::Open(const ObjectRequest& request,
                                                         bool* existed) {
    using R = Result<std::shared_ptr<SharedObject>>;
    *existed = false;
    std::shared_ptr<SharedObject> object(new SharedObject);
    if (request.name == nullptr || request.name[0] == 0) {
        if (request.disposition == OpenDisposition::OpenExisting) {
            return R::Fail(ERROR_INVALID_PARAMETER);
        }
        object->fd_.reset(::memfd_create("zel-kernel-object", MFD_CLOEXEC));
        if (!object->fd_.valid()) {
            return R::Fail(Win32ErrorFromErrno(errno));
        }
        if (DWORD error = InitialiseNew(object->fd(), request, object->state_)) {
            return R::Fail(error);
        }
        return R::Ok(std::move(object));
    }

    auto where = ObjectPathForName(request.name);
    if (!where.ok()) {
        return R::Fail(where.error);
    }
    auto kernel = MachinePath("kernel");
    if (!kernel.ok()) {
        return R::Fail(kernel.error);
    }
    // Only root creates objects in the global namespace (on Windows, creating there needs a
    // privilege users lack): a user's process may only open an existing global object where the
    // object's own file lets it, and neither takes the folder's lock nor removes anything there.
    const bool privileged = ::geteuid() == 0;
    const bool global = where.value.global;
    const bool maintains = privileged || !global;
    const std::string objects = kernel.value + "/objects";
    const std::pair<std::string, mode_t> folders[] = {
        {kernel.value, 0755},
        {objects, 01777},
        // Global: root's alone. A session's folder is like /dev/shm: every user adds objects
        // of their own there.
        {where.value.folder, global ? 0755 : 01777}};
    for (const auto& [folder, mode] : folders) {
        if (!maintains) {
            break;
        }
        // Root's session folder is root's too: one a user made first is that user's to swap
        // for a link while root makes its objects there.
        const bool rootsOwn = privileged;
        if (DWORD error = rootsOwn ? EnsureRootFolder(folder, mode) : MakeFolder(folder, mode)) {
            return R::Fail(error);
        }
    }
    const std::string path = where.value.folder + "/" + where.value.file;
    std::optional<FolderLock> folderLock;
    if (maintains) {
        object->lockPath_ = where.value.folder + (global ? std::string("/.lock")
                                                         : "/.lock-" + std::to_string(::geteuid()));
        folderLock.emplace(object->lockPath_);
        if (folderLock->error()) {
            return R::Fail(folderLock->error());
        }
    }
    const uid_t expectedOwner = global ? 0 : ::geteuid();

    UniqueFd fd(
        RetryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); }));
    if (fd.valid()) {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && st.st_uid != expectedOwner) {
            // Another user's object under this name: per-session names are per user, and an
            // object is never opened from a file someone else made.
            return R::Fail(ERROR_ACCESS_DENIED);
        }
        StateMapping state;
        if (st.st_size >= static_cast<off_t>(kObjectHeaderSize)) {
            auto mapped = MapState(fd.get());
            state.reset(mapped.ok() ? mapped.value : nullptr);
        }
        bool live = false;
        if (state != nullptr && __atomic_load_n(&state->magic, __ATOMIC_ACQUIRE) == kMagic) {
            object->state_ = std::move(state);
            object->fd_ = std::move(fd);
            if (DWORD error = object->Lock()) {
                return R::Fail(error);  // the destructor unmaps and closes
            }
            SharedObjectState* const held = object->state();
            live = LiveHolders(held) > 0;
            DWORD error = ERROR_SUCCESS;
            if (live) {
                if (held->type != static_cast<uint32_t>(request.type)) {
                    error = ERROR_INVALID_HANDLE;
                } else if (request.disposition == OpenDisposition::CreateOrOpen &&
                           request.withSecurityDescriptor) {
                    error = ERROR_ACCESS_DENIED;
                } else {
                    error = AddHolder(held);
                }
            }
            object->Unlock();
            if (live) {
                if (error != ERROR_SUCCESS) {
                    return R::Fail(error);  // the destructor unmaps; no holder was added
                }
                object->path_ = path;
                *existed = true;
                return R::Ok(std::move(object));
            }
            object->state_.reset();
            object->fd_.reset();
        }
        // Left behind by processes that all ended: the object is gone.
        state.reset();
        fd.reset();
        if (maintains) {
            ::unlink(path.c_str());
        }
    } else if (errno != ENOENT) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }

    if (request.disposition == OpenDisposition::OpenExisting) {
        return R::Fail(ERROR_FILE_NOT_FOUND);
    }
    if (!maintains) {
        return R::Fail(ERROR_ACCESS_DENIED);
    }
    // Owner-only, whatever the umask says.
    object->fd_.reset(RetryOnEintr([&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
    if (!object->fd_.valid()) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    ::fchmod(object->fd(), 0600);
    if (DWORD error = InitialiseNew(object->fd(), request, object->state_)) {
        ::unlink(path.c_str());
        return R::Fail(error);
    }
    object->path_ = path;
    return R::Ok(std::move(object));
}

SharedObject::~SharedObject() {
    if (state_ != nullptr && !path_.empty() && lockPath_.empty()) {
        // A user's handle of a global object: the object's removal is root's.
        if (Lock() == ERROR_SUCCESS) {
            RemoveHolder(state());
            Unlock();
        }
    } else if (state_ != nullptr && !path_.empty()) {
        FolderLock folderLock(lockPath_);
        if (Lock() == ERROR_SUCCESS) {
            RemoveHolder(state());
            const bool last = LiveHolders(state()) == 0;
            Unlock();
            if (last && folderLock.error() == ERROR_SUCCESS) {
                ::unlink(path_.c_str());
            }
        }
    }
    // The mapping and the descriptor are released with the members.
}

void StateUnmap::operator()(SharedObjectState* state) const noexcept {
    const int saved = errno;
    ::munmap(state, kObjectHeaderSize);
    errno = saved;
}

std::chrono::milliseconds ObjectLockLimit() {
    return std::chrono::milliseconds(lockLimitMs.load());
}

void SetObjectLockLimit(std::chrono::milliseconds limit) {
    lockLimitMs.store(limit.count());
}

DWORD SharedObject::Lock() {
    return Lock(std::chrono::steady_clock::now() + ObjectLockLimit());
}

DWORD SharedObject::Lock(Deadline deadline) {
    int rc = 0;
    if (deadline == Deadline::max()) {
        rc = pthread_mutex_lock(&state_->lock);
    } else {
        const auto earliest =
            std::chrono::steady_clock::now() + std::min(kLockGrace, ObjectLockLimit());
        const auto at = std::max(deadline, earliest).time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
        timespec until{};
        until.tv_sec = time_t(seconds.count());
        until.tv_nsec = long(std::chrono::nanoseconds(at - seconds).count());
        // steady_clock is CLOCK_MONOTONIC.
        rc = pthread_mutex_clocklock(&state_->lock, CLOCK_MONOTONIC, &until);
    }
    if (rc == EOWNERDEAD) {
        // A process died inside a short update; the state fields stay meaningful.
        pthread_mutex_consistent(&state_->lock);
        rc = 0;
    }
    if (rc == ETIMEDOUT) {
        return ERROR_TIMEOUT;
    }
    return rc == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(rc);
}

void SharedObject::Unlock() {
    const bool wake = changed_;
    changed_ = false;
    pthread_mutex_unlock(&state_->lock);
    if (wake) {
        ::syscall(SYS_futex, &state_->changes, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

void SharedObject::MarkChanged() {
    __atomic_add_fetch(&state_->changes, 1, __ATOMIC_RELEASE);
    changed_ = true;
}

uint32_t SharedObject::ChangeStamp() const {
    return __atomic_load_n(&state_->changes, __ATOMIC_ACQUIRE);
}

void SharedObject::WaitForChange(uint32_t stamp, Deadline deadline) {
    struct timespec until {};
    struct timespec* timeout = nullptr;
    if (deadline != Deadline::max()) {
        // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures against.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                .count();
        until.tv_sec = static_cast<time_t>(ns / 1000000000);
        until.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &until;
    }
    ::syscall(SYS_futex, &state_->changes, FUTEX_WAIT_BITSET, stamp, timeout, nullptr,
              FUTEX_BITSET_MATCH_ANY);
}

}  // namespace win32

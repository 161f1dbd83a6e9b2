// The state of a mutex, event or section, in memory that every process holding the object
// maps. Named objects live in files under the machine root's object folder
// (kernel/objects/global for "Global\" names, kernel/objects/session-<id> for the others); an
// unnamed one lives in an anonymous memory file of its process.
//
// Who may do what: only root creates "Global\" objects (the global folder is root's, mode 0755);
// a user's process may open an existing one where the object's file lets it, and creating one
// fails with ERROR_ACCESS_DENIED. Names of a session are per user: an object file is used only
// when it belongs to the caller's user (root's for global names). Each user serialises its own
// work in a folder through a lock file only that user can open, so no other user can stall it.
//
// No wait for a lock is unbounded. A wait for an object takes the object's lock by the wait's
// own deadline (WAIT_TIMEOUT after it), and never gives up on it sooner than a short grace, so
// a lock held for a moment by a process that was descheduled is no false timeout. Operations
// without a timeout of their own (create, open, set, reset, release, close) wait for the
// object's lock and the folder's lock at most ObjectLockLimit() and then fail with
// ERROR_TIMEOUT: a process of the same user that holds a lock for good (stopped, or hostile)
// makes them fail instead of hanging.
//
// The file holds a process-shared robust mutex guarding the state, a futex word that changes
// with every change of the state (waiters block on it; a waiter that dies leaves nothing
// behind), and the list of processes holding the object. An object lives while a live process
// holds it: holders that died are dropped whenever the object is opened, and the file is removed
// when the last holder lets go.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/UniqueFd.h"
#include "handles/KernelObject.h"

namespace win32 {

inline constexpr size_t kMaxObjectHolders = 128;
inline constexpr size_t kObjectHeaderSize = 4096;  // section data follow at this offset

struct ObjectHolder {
    int32_t pid;
    uint32_t count;
    uint64_t startTime;
};

struct SharedObjectState {
    uint32_t magic;
    uint32_t type;  // ObjectType
    pthread_mutex_t lock;
    uint32_t changes;  // futex word
    // Mutex
    int32_t ownerPid;
    int32_t ownerTid;
    uint32_t recursion;
    uint64_t ownerStartTime;
    uint32_t abandoned;
    // Event
    uint32_t manualReset;
    uint32_t signalled;
    // Section
    uint64_t sectionSize;
    uint32_t sectionProtection;
    ObjectHolder holders[kMaxObjectHolders];
};
static_assert(sizeof(SharedObjectState) <= kObjectHeaderSize);

enum class OpenDisposition { CreateOrOpen, OpenExisting };

struct ObjectRequest {
    ObjectType type;
    const char16_t* name;  // null or empty: unnamed
    OpenDisposition disposition;
    bool withSecurityDescriptor;  // create of an existing object then fails with 5
    uint64_t sectionSize;         // sections only
    // Initialises a newly created state (the lock is set up already).
    void (*initialise)(SharedObjectState* state, const void* context);
    const void* context;
};

// Unmaps the header of an object's file, mapped by the process.
struct StateUnmap {
    void operator()(SharedObjectState* state) const noexcept;
};
using StateMapping = std::unique_ptr<SharedObjectState, StateUnmap>;

class SharedObject {
public:
    // Creates or opens the object. existed tells whether it was there already.
    static Result<std::shared_ptr<SharedObject>> Open(const ObjectRequest& request, bool* existed);

    ~SharedObject();
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    SharedObjectState* state() const { return state_.get(); }
    int fd() const { return fd_.get(); }

    // Takes the state's lock, waiting at most ObjectLockLimit(); ERROR_TIMEOUT after it.
    DWORD Lock();
    // Takes the state's lock by the deadline (at least the grace from now); ERROR_TIMEOUT after.
    DWORD Lock(Deadline deadline);
    // Wakes the waiters when the state was marked changed while locked.
    void Unlock();
    // Records a change of the state (lock held); waiters wake at Unlock.
    void MarkChanged();
    uint32_t ChangeStamp() const;
    void WaitForChange(uint32_t stamp, Deadline deadline);

private:
    SharedObject() = default;

    StateMapping state_;
    UniqueFd fd_;
    std::string path_;  // empty for unnamed objects
    std::string lockPath_;
    bool changed_ = false;
};

// How long an operation without a timeout of its own waits for a lock (30 s unless set), and
// the least time a timed wait gives a held lock (2 s, or the limit when that is shorter).
WIN32_INTERNAL std::chrono::milliseconds ObjectLockLimit();
WIN32_INTERNAL void SetObjectLockLimit(std::chrono::milliseconds limit);  // for tests

// The object file of a name ("Global\Name" → <root>/kernel/objects/global/Name), with the
// namespace folder's lock file. Fails with ERROR_PATH_NOT_FOUND for an unknown namespace or a
// '\' in the name, ERROR_FILENAME_EXCED_RANGE for a name that is too long.
struct ObjectPath {
    std::string folder;
    std::string file;
    bool global = false;  // a "Global\" name
};
WIN32_INTERNAL Result<ObjectPath> ObjectPathForName(const char16_t* name);

}  // namespace win32

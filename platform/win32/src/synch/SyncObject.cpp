/*
 * Mutexes and events built on the state a SharedObject maps, following Windows rules for
 * signalled, abandoned and recursive ownership. Check, Acquire and ReleaseIfOwnerEnded read and
 * write that state without locking it, so they rely on the object's lock having been taken through
 * Lock. ReleaseMutex and SetSignalled take the lock themselves through SharedObject::Lock, which
 * gives up with ERROR_TIMEOUT after ObjectLockLimit(). Every change of state is recorded with
 * MarkChanged, so Unlock wakes the waiters. CreateSyncObject passes InitialiseSync to
 * SharedObject::Open to fill in a newly created state.
 */
#include "synch/SyncObject.h"

#include <unistd.h>

#include <algorithm>

#include "process/ProcessInfo.h"

namespace win32 {
namespace {

// An owner that ends while others wait bumps nothing, so waits on an owned mutex look again
// at least this often.
constexpr auto kOwnerCheckInterval = std::chrono::milliseconds(20);

// Both the process id and the thread id must match, so another thread of the same process that
// holds the mutex does not count as the caller.
bool OwnedByCaller(const SharedObjectState* state) {
    return state->ownerPid == ::getpid() && state->ownerTid == CurrentThreadId();
}

// The start time is kept with the pid so that ReleaseIfOwnerEnded can tell a reused pid from the
// real owner. A fresh take clears abandoned, so only the waits made before someone acquires the
// mutex report WAIT_ABANDONED.
void TakeOwnership(SharedObjectState* state) {
    state->ownerPid = ::getpid();
    state->ownerTid = CurrentThreadId();
    state->ownerStartTime = CurrentProcessStartTime();
    state->recursion = 1;
    state->abandoned = 0;
}

// context is the SyncCreate that CreateSyncObject passes as the request's context. A mutex created
// without initialOwner leaves its owner fields as the new state has them.
void InitialiseSync(SharedObjectState* state, const void* context) {
    const auto* request = static_cast<const SyncCreate*>(context);
    if (request->type == ObjectType::Mutex) {
        if (request->initialOwner) {
            TakeOwnership(state);
        }
    } else {
        // The flags are stored as 0 or 1; Acquire and Check test them only for zero.
        state->manualReset = request->manualReset ? 1 : 0;
        state->signalled = request->initialState ? 1 : 0;
    }
}

}  // namespace

// The owner counts as ended when its process is gone or was replaced under the same pid (the start
// time differs), or when its thread is gone. Setting abandoned and marking the change lets every
// waiter see the abandonment at Unlock, not just the next one to look.
void SyncObject::ReleaseIfOwnerEnded() {
    SharedObjectState* state = shared_->state();
    // A zero pid means the mutex is unowned, so there is no owner to check.
    if (state->ownerPid == 0) {
        return;
    }
    if (!IsProcessAlive(state->ownerPid, state->ownerStartTime) ||
        !IsThreadAlive(state->ownerPid, state->ownerTid)) {
        state->ownerPid = 0;
        state->ownerTid = 0;
        state->ownerStartTime = 0;
        state->recursion = 0;
        state->abandoned = 1;
        shared_->MarkChanged();
    }
}

WaitState SyncObject::Check() {
    SharedObjectState* state = shared_->state();
    if (type_ == ObjectType::Event) {
        return state->signalled ? WaitState::Signalled : WaitState::NotSignalled;
    }
    // A dead owner is reaped first, so a mutex whose owner died never blocks a wait.
    ReleaseIfOwnerEnded();
    if (state->ownerPid == 0) {
        return state->abandoned ? WaitState::Abandoned : WaitState::Signalled;
    }
    // A mutex held by the calling thread is signalled for it. A recursive wait therefore succeeds,
    // and Acquire raises the count.
    return OwnedByCaller(state) ? WaitState::Signalled : WaitState::NotSignalled;
}

void SyncObject::Acquire() {
    SharedObjectState* state = shared_->state();
    if (type_ == ObjectType::Event) {
        // An auto-reset event is cleared by the first satisfied wait, so only one waiter gets
        // through each SetEvent. A manual-reset event stays set.
        if (!state->manualReset) {
            state->signalled = 0;
        }
        return;
    }
    // A second wait by the owner raises recursion to 2, so two ReleaseMutex calls are then needed
    // to free the mutex.
    if (OwnedByCaller(state)) {
        ++state->recursion;
    } else {
        TakeOwnership(state);
    }
}

void SyncObject::WaitForChange(uint32_t stamp, Deadline deadline) {
    // An owner that dies does not bump the change word, so the wait on a mutex is capped at 20 ms
    // from now. For example, a deadline 5 s away still returns within 20 ms, and Check can then
    // reap the dead owner.
    if (type_ == ObjectType::Mutex) {
        deadline =
            std::min<Deadline>(deadline, std::chrono::steady_clock::now() + kOwnerCheckInterval);
    }
    shared_->WaitForChange(stamp, deadline);
}

DWORD SyncObject::ReleaseMutex() {
    if (DWORD error = shared_->Lock()) {
        return error;
    }
    SharedObjectState* state = shared_->state();
    DWORD error = ERROR_SUCCESS;
    // An unowned mutex has ownerPid 0, which never equals getpid(), so releasing it also fails
    // with ERROR_NOT_OWNER.
    if (!OwnedByCaller(state)) {
        error = ERROR_NOT_OWNER;
    } else if (--state->recursion == 0) {
        state->ownerPid = 0;
        state->ownerTid = 0;
        state->ownerStartTime = 0;
        shared_->MarkChanged();
    }
    Unlock();
    return error;
}

DWORD SyncObject::SetEvent() {
    return SetSignalled(1);
}

DWORD SyncObject::ResetEvent() {
    return SetSignalled(0);
}

DWORD SyncObject::SetSignalled(uint32_t signalled) {
    if (DWORD error = shared_->Lock()) {
        return error;
    }
    // The change is marked even when the value stays the same, so a SetEvent on an event already
    // set still wakes the waiters to look again.
    shared_->state()->signalled = signalled;
    shared_->MarkChanged();
    Unlock();
    return ERROR_SUCCESS;
}

Result<std::shared_ptr<SyncObject>> CreateSyncObject(const SyncCreate& request, bool* existed) {
    // Sections alone use sectionSize, so it is 0 here. The context points at the caller's request,
    // which lives only for this call, and Open uses it while initialising.
    ObjectRequest object{request.type,
                         request.name,
                         OpenDisposition::CreateOrOpen,
                         request.withSecurityDescriptor,
                         0,
                         &InitialiseSync,
                         &request};
    auto shared = SharedObject::Open(object, existed);
    if (!shared.ok()) {
        return Result<std::shared_ptr<SyncObject>>::Fail(shared.error);
    }
    return Result<std::shared_ptr<SyncObject>>::Ok(
        std::make_shared<SyncObject>(request.type, std::move(shared.value)));
}

Result<std::shared_ptr<SyncObject>> OpenSyncObject(ObjectType type, const char16_t* name) {
    // Only a named object can be opened, so a null or empty name is rejected before the shared
    // layer is reached.
    if (name == nullptr || name[0] == 0) {
        return Result<std::shared_ptr<SyncObject>>::Fail(ERROR_INVALID_PARAMETER);
    }
    // OpenExisting never creates an object, so no initialiser is needed.
    ObjectRequest object{type, name, OpenDisposition::OpenExisting, false, 0, nullptr, nullptr};
    bool existed = false;
    auto shared = SharedObject::Open(object, &existed);
    if (!shared.ok()) {
        return Result<std::shared_ptr<SyncObject>>::Fail(shared.error);
    }
    return Result<std::shared_ptr<SyncObject>>::Ok(
        std::make_shared<SyncObject>(type, std::move(shared.value)));
}

}  // namespace win32

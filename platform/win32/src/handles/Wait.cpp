/*
 * Resolves every handle to a Waitable before any wait starts, keeping each object's shared pointer
 * so that a close on another thread cannot free it mid-wait. It then picks one of two loops.
 * WaitAny looks at the objects one at a time. WaitAll locks them all together in a fixed order.
 * Each pass locks, checks, acquires if satisfied and unlocks, then blocks on the first object's
 * ChangeStamp until the deadline, or for at most kPollSlice when several objects must be looked at
 * again. Results are WAIT_OBJECT_0 or WAIT_ABANDONED_0 plus an index, or WAIT_TIMEOUT, and a lock
 * that times out counts as the deadline.
 */
#include "handles/Wait.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "handles/HandleTable.h"
#include "process/ProcessObject.h"
#include "synchapi.h"

namespace win32 {
namespace {

// Several objects are watched by looking at them in turn; between looks the wait blocks on the
// first object for at most this long, so a change of another object is seen within it.
constexpr auto kPollSlice = std::chrono::milliseconds(1);

// Table values lie from kFirstKernelHandle to kLastKernelHandle, so -1 always misses the lookup
// and falls through to the process object. The thread pseudo-handle -2 and unknown values yield
// null, which the caller reports as ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> ObjectForWait(HANDLE handle) {
    if (auto object = LookupHandle(handle)) {
        return object;
    }
    // The current process's pseudo-handle: a wait on it ends only with its timeout.
    if (handle == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1))) {
        auto self = OpenProcessObject(::getpid());
        return self.ok() ? self.value : nullptr;
    }
    return nullptr;
}

DWORD ResultFor(WaitState state, DWORD index) {
    // Example: an abandoned object at index 2 gives WAIT_ABANDONED_0 + 2.
    return (state == WaitState::Abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + index;
}

// Objects are tried in index order, so in any one pass the lowest signalled index wins. Only one
// object is locked at a time.
Result<DWORD> WaitAny(const std::vector<Waitable*>& objects, Deadline deadline) {
    for (;;) {
        uint32_t stamp = 0;
        for (DWORD i = 0; i < objects.size(); ++i) {
            if (DWORD error = objects[i]->Lock(deadline)) {
                // A lock held past the wait's own deadline ends the wait like the deadline does.
                return error == ERROR_TIMEOUT ? Result<DWORD>::Ok(WAIT_TIMEOUT)
                                              : Result<DWORD>::Fail(error);
            }
            // The stamp of object 0 is read under its lock, before its check. A change after that
            // check then ends WaitForChange at once instead of being missed.
            if (i == 0) {
                stamp = objects[0]->ChangeStamp();
            }
            const WaitState state = objects[i]->Check();
            if (state != WaitState::NotSignalled) {
                // Acquire runs under the same lock as Check, so no other waiter can take this
                // signal in between.
                objects[i]->Acquire();
                objects[i]->Unlock();
                return Result<DWORD>::Ok(ResultFor(state, i));
            }
            objects[i]->Unlock();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Result<DWORD>::Ok(WAIT_TIMEOUT);
        }
        // With one object the wait blocks until the deadline or a change. With several it blocks
        // for at most 1 ms. Example: a deadline 500 ms away gives until = now + 1 ms.
        const Deadline until =
            objects.size() == 1 ? deadline : std::min<Deadline>(deadline, now + kPollSlice);
        // A return from here does not mean anything is signalled, and the next pass checks again.
        objects[0]->WaitForChange(stamp, until);
    }
}

// Objects are acquired only when every one is signalled at the same moment, all under their locks.
// Otherwise nothing is taken.
Result<DWORD> WaitAll(const std::vector<Waitable*>& objects, Deadline deadline) {
    // Objects are locked in one global order, so two waits for all never deadlock.
    std::vector<DWORD> order(objects.size());
    for (DWORD i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](DWORD a, DWORD b) {
        return std::less<const void*>()(objects[a]->LockOrder(), objects[b]->LockOrder());
    });
    // After sorting, equal neighbours mean two entries with the same lock-order key. Locking would
    // take that lock twice, so the call fails before any lock is taken.
    for (size_t i = 1; i < order.size(); ++i) {
        if (objects[order[i]]->LockOrder() == objects[order[i - 1]]->LockOrder()) {
            return Result<DWORD>::Fail(ERROR_INVALID_PARAMETER);
        }
    }
    for (;;) {
        size_t locked = 0;
        DWORD error = ERROR_SUCCESS;
        // On the first failure, locked holds how many locks are held, and the release loop below
        // uses it.
        for (; locked < order.size(); ++locked) {
            if ((error = objects[order[locked]]->Lock(deadline)) != ERROR_SUCCESS) {
                break;
            }
        }
        bool all = error == ERROR_SUCCESS;
        // When a lock failed the stamp stays 0, but that path returns before it is used.
        const uint32_t stamp = all ? objects[0]->ChangeStamp() : 0;
        std::vector<WaitState> states(objects.size(), WaitState::NotSignalled);
        // Checking stops at the first unsignalled object, leaving all false so that nothing is
        // acquired.
        for (size_t i = 0; all && i < objects.size(); ++i) {
            states[i] = objects[i]->Check();
            all = states[i] != WaitState::NotSignalled;
        }
        DWORD result = WAIT_OBJECT_0;
        if (all) {
            for (DWORD i = 0; i < objects.size(); ++i) {
                objects[i]->Acquire();
                // The result names the lowest abandoned index. Example: with objects 1 and 3
                // abandoned it is WAIT_ABANDONED_0 + 1.
                if (states[i] == WaitState::Abandoned && result == WAIT_OBJECT_0) {
                    result = WAIT_ABANDONED_0 + i;
                }
            }
        }
        // Locks are released in reverse of the order they were taken, and every return below comes
        // after this loop.
        while (locked > 0) {
            objects[order[--locked]]->Unlock();
        }
        if (error == ERROR_TIMEOUT) {
            return Result<DWORD>::Ok(WAIT_TIMEOUT);
        }
        if (error != ERROR_SUCCESS) {
            return Result<DWORD>::Fail(error);
        }
        if (all) {
            return Result<DWORD>::Ok(result);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Result<DWORD>::Ok(WAIT_TIMEOUT);
        }
        // Only a 1 ms slice is used here, because WaitAll only ever runs with more than one
        // object.
        objects[0]->WaitForChange(stamp, std::min<Deadline>(deadline, now + kPollSlice));
    }
}

}  // namespace

// Example: 250 gives now + 250 ms. Deadline::max() means the deadline checks never fire.
Deadline DeadlineAfter(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        return Deadline::max();
    }
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

Result<DWORD> WaitForObjects(std::span<const HANDLE> handles, bool waitAll, DWORD milliseconds) {
    // Zero handles, or more than MAXIMUM_WAIT_OBJECTS, fail before any lookup.
    if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) {
        return Result<DWORD>::Fail(ERROR_INVALID_PARAMETER);
    }
    const Deadline deadline = DeadlineAfter(milliseconds);
    // The objects stay alive for the whole wait even when another thread closes a handle.
    std::vector<std::shared_ptr<KernelObject>> keep;
    std::vector<Waitable*> objects;
    for (HANDLE handle : handles) {
        auto object = ObjectForWait(handle);
        Waitable* waitable = object ? object->AsWaitable() : nullptr;
        // A single handle that cannot be waited on fails the whole call before any object is
        // locked.
        if (waitable == nullptr) {
            return Result<DWORD>::Fail(ERROR_INVALID_HANDLE);
        }
        keep.push_back(std::move(object));
        objects.push_back(waitable);
    }
    // waitAll with a single object falls to WaitAny, which gives the same result.
    return waitAll && objects.size() > 1 ? WaitAll(objects, deadline) : WaitAny(objects, deadline);
}

}  // namespace win32

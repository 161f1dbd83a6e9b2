// Kernel objects behind handles. Each type says how it behaves in a wait; WaitForSingleObject
// and WaitForMultipleObjects are written once, against that description.
#pragma once

#include <chrono>
#include <memory>

#include "base/errors.h"

namespace win32 {

enum class ObjectType { Mutex, Event, FileMapping, Process, Token, Thread };

using Deadline = std::chrono::steady_clock::time_point;

// State of a waitable object as one waiter sees it.
enum class WaitState { NotSignalled, Signalled, Abandoned };

// What a wait does with an object. Check and Acquire are called with the object's lock held,
// so a wait for all objects can test and take them together.
class Waitable {
public:
    virtual ~Waitable() = default;

    // 0, ERROR_TIMEOUT when the lock was not had by the deadline, or another Win32 error.
    virtual DWORD Lock(Deadline deadline) = 0;
    virtual void Unlock() = 0;
    // Objects are locked in this order when several are locked together.
    virtual const void* LockOrder() const = 0;
    // Whether a wait by the calling thread would be satisfied now.
    virtual WaitState Check() = 0;
    // Takes the object for the calling thread: an auto-reset event resets, a mutex is owned.
    virtual void Acquire() = 0;
    // A value that changes with every change of the object (read with the lock held).
    virtual uint32_t ChangeStamp() = 0;
    // Blocks, without the lock, until the object's stamp differs from the one given or the
    // deadline passes.
    virtual void WaitForChange(uint32_t stamp, Deadline deadline) = 0;
};

class KernelObject {
public:
    virtual ~KernelObject() = default;
    virtual ObjectType Type() const = 0;
    // The wait behaviour, or null for objects that cannot be waited on.
    virtual Waitable* AsWaitable() { return nullptr; }
};

}  // namespace win32

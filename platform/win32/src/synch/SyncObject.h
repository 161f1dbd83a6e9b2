// Mutexes and events: kernel objects over a SharedObject, with their Windows wait rules.
// A mutex is owned by a thread and recursive for it; when its owning thread or process ends
// without releasing it, the next wait takes it and answers WAIT_ABANDONED. An event is
// manual-reset (stays set until reset) or auto-reset (one satisfied wait resets it).
#pragma once

#include <memory>

#include "handles/KernelObject.h"
#include "synch/SharedObject.h"

namespace win32 {

class SyncObject final : public KernelObject, public Waitable {
public:
    SyncObject(ObjectType type, std::shared_ptr<SharedObject> shared)
        : type_(type), shared_(std::move(shared)) {}

    ObjectType Type() const override { return type_; }
    Waitable* AsWaitable() override { return this; }

    DWORD Lock(Deadline deadline) override { return shared_->Lock(deadline); }
    void Unlock() override { shared_->Unlock(); }
    const void* LockOrder() const override { return shared_->state(); }
    WaitState Check() override;
    void Acquire() override;
    uint32_t ChangeStamp() override { return shared_->ChangeStamp(); }
    void WaitForChange(uint32_t stamp, Deadline deadline) override;

    DWORD ReleaseMutex();
    DWORD SetEvent();
    DWORD ResetEvent();

private:
    DWORD SetSignalled(uint32_t signalled);
    // Lock held: frees a mutex whose owner ended, marking it abandoned.
    void ReleaseIfOwnerEnded();

    ObjectType type_;
    std::shared_ptr<SharedObject> shared_;
};

// Create…/Open… of a named or unnamed mutex or event. existed: the object was there already.
struct SyncCreate {
    ObjectType type;
    const char16_t* name;
    bool withSecurityDescriptor;
    bool initialOwner;  // mutex
    bool manualReset;   // event
    bool initialState;  // event
};
WIN32_INTERNAL Result<std::shared_ptr<SyncObject>> CreateSyncObject(const SyncCreate& request,
                                                                    bool* existed);
WIN32_INTERNAL Result<std::shared_ptr<SyncObject>> OpenSyncObject(ObjectType type,
                                                                  const char16_t* name);

}  // namespace win32

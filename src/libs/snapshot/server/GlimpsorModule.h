// The server's module object, one per process: the lock count that decides whether the library
// may be unloaded, the one class's class object (made once, on the first request), and whether
// registration goes to the current user's classes instead of the machine's.
#pragma once

#include <atomic>
#include <mutex>

#include <windows.h>

namespace Glimpsor {

class CGlimpsorModule {
public:
    static CGlimpsorModule& Instance();

    LONG Lock() { return ++locks_; }
    LONG Unlock() { return --locks_; }
    LONG LockCount() const { return locks_.load(); }

    void SetPerUserRegistration(bool perUser) { perUser_ = perUser; }
    bool PerUserRegistration() const { return perUser_.load(); }

    // DllGetClassObject: E_POINTER, CLASS_E_CLASSNOTAVAILABLE for another class, else the
    // class object's answer for the interface.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);

    // Drops the module's own reference to the class object (the library is going away).
    void Term();

private:
    std::atomic<LONG> locks_{0};
    std::atomic<bool> perUser_{false};
    std::mutex classObjectLock_;
    IUnknown* classObject_ = nullptr;
};

}  // namespace Glimpsor

// Scope guard that initialises COM on the calling thread for its own lifetime: multithreaded
// first; apartment-threaded when the thread already lives in a single-threaded apartment. It
// uninitialises only what it initialised, so the thread's own apartment stays as it was.
#pragma once

class AutoCOMController {
public:
    AutoCOMController();
    ~AutoCOMController();
    AutoCOMController(const AutoCOMController&) = delete;
    AutoCOMController& operator=(const AutoCOMController&) = delete;

    // True when the constructor's initialisation succeeded (and the destructor balances it).
    bool IsInitialized() const { return initialized_; }

private:
    bool initialized_ = false;
};

// The dispatch thread's wake-up: an auto-reset event with the name of the last signal. A
// signal given while nobody waits is kept: the next wait ends at once and reads its name; a wait
// that ends because its time ran out reads the empty name.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <windows.h>

#include "foundation/time/Clock.h"

class IWaitableEvent {
public:
    virtual ~IWaitableEvent() = default;
    virtual bool Init() = 0;
    virtual void Wait(DWORD milliseconds) = 0;
    virtual std::u16string GetEventName() = 0;
    virtual void Signal(const std::u16string& name) = 0;
};

class CWaitableEvent final : public IWaitableEvent {
public:
    explicit CWaitableEvent(std::shared_ptr<Ambertide::Clock> clock = Ambertide::SystemClock());

    // Makes the event (once; later calls keep it); false, with a report, when it cannot be made.
    bool Init() override;
    // Waits until a signal or the time; without an event (no Init), returns at once.
    void Wait(DWORD milliseconds) override;
    std::u16string GetEventName() override;
    void Signal(const std::u16string& name) override;

private:
    std::shared_ptr<Ambertide::Clock> clock_;
    std::unique_ptr<Ambertide::ClockEvent> event_;
    std::mutex lock_;  // guards the name, and orders a signal against the end of a timed wait
    std::u16string name_;
};

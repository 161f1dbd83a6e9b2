#include "modules/sequencer/dispatch/CWaitableEvent.h"

#include "diagnostics/exception/QnException.h"

CWaitableEvent::CWaitableEvent(std::shared_ptr<Ambertide::Clock> clock)
    : clock_(std::move(clock)) {}

bool CWaitableEvent::Init() {
    if (event_) {
        return true;  // made by an earlier start; a signal it holds stays
    }
    event_ = clock_->CreateEvent();
    if (!event_) {
        LogException(u"CWaitableEvent", u"CWaitableEvent::Init", __LINE__, u"12000008", u"Error",
                     u"Error creating event. Error: %d", GetLastError());
        return false;
    }
    return true;
}

void CWaitableEvent::Wait(DWORD milliseconds) {
    if (!event_) {
        return;
    }
    if (clock_->WaitForEvent(*event_, milliseconds)) {
        return;
    }
    // Timed out. A signal that came in since counts as this wake's, with its name (taken
    // under the lock, so no signal falls between the look and the clearing); otherwise the wake
    // has no name.
    std::lock_guard lock(lock_);
    if (!clock_->WaitForEvent(*event_, 0)) {
        name_.clear();
    }
}

std::u16string CWaitableEvent::GetEventName() {
    std::lock_guard lock(lock_);
    return name_;
}

void CWaitableEvent::Signal(const std::u16string& name) {
    std::lock_guard lock(lock_);
    name_ = name;
    if (event_) {
        event_->Set();
    }
}

// The mark a running module host holds, so a program that hands a request to a hosted module
// can tell a host that is not running (its request would wait out its whole timeout for nobody)
// from one that is slow to answer.
//
// The mark is a named event in the global namespace. Only root makes global objects and the
// object's file is root's alone, so no other user can make, hold or fake it. It lives while a
// process holds it: every running host joins it (two hosts hold it together), and a host that was
// killed holds it no more (a holder that died is dropped whenever the object is opened, so the
// open fails with ERROR_FILE_NOT_FOUND once the last live holder is gone).
#pragma once

#include <windows.h>

#include "foundation/com/UniqueHandle.h"

namespace Ostrand {

inline constexpr char16_t kHostRunningMarkName[] = u"Global\\Quillon.Keelbase.ModuleHostRuns";

// The host's hold on the mark, from the start of its modules to their stop.
class HostRunningMark {
public:
    // Makes the mark, or joins it when another host holds it; error() says why it could not.
    HostRunningMark();
    bool held() const { return handle_.IsValid(); }
    DWORD error() const { return error_; }

private:
    Ambertide::UniqueHandle<> handle_;
    DWORD error_ = ERROR_SUCCESS;
};

// Whether a module host holds its mark now: ERROR_SUCCESS when one does, ERROR_FILE_NOT_FOUND
// when none does, another error when the mark could not be opened (nothing is then known).
DWORD OpenHostRunningMark();

}  // namespace Ostrand

#include "framework/host/HostRunningMark.h"

namespace Ostrand {

HostRunningMark::HostRunningMark()
    // Manual reset and never set: only its presence says anything.
    : handle_(CreateEventW(nullptr, TRUE, FALSE, kHostRunningMarkName)) {
    if (!handle_) {
        error_ = GetLastError();
    }
}

DWORD OpenHostRunningMark() {
    const Ambertide::UniqueHandle<> mark(OpenEventW(SYNCHRONIZE, FALSE, kHostRunningMarkName));
    return mark ? DWORD(ERROR_SUCCESS) : GetLastError();
}

}  // namespace Ostrand

// Three questions about the user's session: is it locked, is the foreground application in full
// screen, is a screen saver running. Each answer is 1 (yes), 0 (no) or -1 (the test failed).
// The lock test finds the active session by enumeration wherever the caller runs; the other two
// look at the caller's own desktop. Every system call but the session enumeration goes through
// the WinOSUtils wrappers, so tests can replace them.
#pragma once

#include "helpers/WinOSUtils.h"

namespace Messaging {

class CUserModeDetection : public ZelCommon::WinOSUtils {
public:
    ~CUserModeDetection() override;

    virtual INT32 DetectLockedScreen();
    virtual INT32 DetectFullScreen();
    virtual INT32 DetectScreenSaver();
};

}  // namespace Messaging

// One detection pass over the logged-on user's session: lock screen, screen saver, retail demo
// mode, the start screen's launcher, a full-screen application and the internet connection,
// written as the environment-check document the state host publishes:
//   {"LockScreen":v,"ScreenSaver":v,"RetailMode":v,"MetroMode":v,"FullScreen":v,"NoInternet":v}
// with each v "False", "True" or "DetectionError", always all six in this order.
//
// The two COM detectors initialise a single-threaded apartment for their call and release it
// before returning; on a thread already in the multithreaded apartment they report an error and
// leave the thread's COM state as it was.
#pragma once

#include <string>

#include "helpers/WinOSUtils.h"

namespace Messaging {

class CUserEnvironmentState : public ZelCommon::WinOSUtils {
public:
    // The detectors' result codes: 0 nothing detected, their own code, or kDetectionError.
    enum Result : INT32 {
        kNothing = 0,
        kLocked = 1,
        kNoInternet = 2,
        kMetro = 3,
        kFullScreen = 4,
        kScreenSaver = 5,
        kRetail = 6,
        kDetectionError = 7,
    };

    ~CUserEnvironmentState() override;

    virtual INT32 DetectMetroMode();
    virtual INT32 DetectInternetConnection();
    virtual INT32 DetectLockedScreen();
    virtual INT32 DetectFullScreen();
    virtual INT32 DetectScreenSaver();
    virtual INT32 DetectRetailMode();
    // Runs all six detectors and returns the document as compact UTF-16 JSON.
    virtual std::u16string CanRun();
    virtual bool DetectRetailDemoMode();
};

}  // namespace Messaging

// Measures a named stretch of work and writes one timing line to the log when it ends: at
// stop(), or when the timer leaves its scope, also by an exception.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "foundation/time/Clock.h"

namespace Ostrand::internal {

class PerfTimer {
public:
    // Reads the clock now (the unbiased interrupt time when no clock is given).
    explicit PerfTimer(std::u16string name, std::shared_ptr<Ambertide::Clock> clock = nullptr);
    ~PerfTimer();

    PerfTimer(const PerfTimer&) = delete;
    PerfTimer& operator=(const PerfTimer&) = delete;

    // Ends the measurement once: logs "M12NPerfTimer|name|start|end|elapsed" at level 1 when
    // that level is enabled. Later calls do nothing.
    void stop();

private:
    ULONGLONG start_ = 0;
    std::u16string name_;
    bool stopped_ = false;
    std::shared_ptr<Ambertide::Clock> clock_;
};

}  // namespace Ostrand::internal

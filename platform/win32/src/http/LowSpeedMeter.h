// Tells when an exchange moves too slowly to be worth waiting for: fewer bytes than a minimum
// rate over a window. The timeouts of each step only notice a server that goes silent; one that
// sends a byte now and then is never silent and would hold its caller until the exchange's
// deadline. The meter counts only the time the exchange is moving data (the caller says when),
// so a server thinking before its answer (bounded by the receive timeout), a reader that has not
// yet taken what arrived and the caller's own time between calls never count against the server.
// Time is an argument, so the meter is tested without a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/errors.h"

namespace win32::http {

class WIN32_INTERNAL LowSpeedMeter {
public:
    using Clock = std::chrono::steady_clock;

    // Too slow: fewer than bytesPerSecond × window bytes within the last window of moving time.
    // A zero rate or window never finds an exchange too slow.
    LowSpeedMeter(uint32_t bytesPerSecond, std::chrono::milliseconds window);
    LowSpeedMeter() : LowSpeedMeter(0, std::chrono::milliseconds(0)) {}

    // Forgets everything measured (a new exchange).
    void Restart();

    // The time from the last tick to the next one is not the exchange's (the caller does other
    // work in between).
    void Interrupt() { lastTick_.reset(); }

    // Called as the exchange advances, with the bytes it has moved so far in both directions and
    // whether it is moving data now. The time since the previous tick counts when the exchange
    // was moving then. True when a whole window of moving time lies behind and it carried fewer
    // bytes than the minimum.
    bool Tick(Clock::time_point now, bool moving, uint64_t totalBytes);

    // The bytes a window must carry (0: no minimum).
    uint64_t MinimumBytes() const { return minimumBytes_; }
    std::chrono::milliseconds Window() const { return window_; }

private:
    struct Sample {
        Clock::duration moved;  // moving time when the sample was taken
        uint64_t bytes;
    };

    uint64_t minimumBytes_ = 0;
    std::chrono::milliseconds window_{0};
    Clock::duration moved_{0};
    std::optional<Clock::time_point> lastTick_;
    bool wasMoving_ = false;
    // Progress samples at least a sixteenth of a window apart, so at most 18 are kept; the front
    // one is the newest no later than a window ago.
    std::deque<Sample> samples_;
};

}  // namespace win32::http

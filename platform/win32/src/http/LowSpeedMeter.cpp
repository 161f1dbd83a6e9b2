/*
 * Measures only the time an exchange spends moving data and keeps sparse samples of (moving time,
 * total bytes); Tick credits the interval since the previous tick when the exchange was moving
 * during it, then compares the current total with the sample that opens the last window.
 */
#include "http/LowSpeedMeter.h"

namespace win32::http {

LowSpeedMeter::LowSpeedMeter(uint32_t bytesPerSecond, std::chrono::milliseconds window)
    : window_(window.count() > 0 ? window : std::chrono::milliseconds(0)) {
    // Rounded up, so a window always asks for at least one byte when there is a minimum.
    const auto ms = static_cast<uint64_t>(window_.count());
    // For example 512 bytes per second over 15000 ms gives (512 × 15000 + 999) / 1000 = 7680
    // bytes; 1 byte per second over 1 ms gives 1, not 0.
    minimumBytes_ =
        bytesPerSecond == 0 || ms == 0 ? 0 : (uint64_t{bytesPerSecond} * ms + 999) / 1000;
}

void LowSpeedMeter::Restart() {
    moved_ = Clock::duration(0);
    lastTick_.reset();
    wasMoving_ = false;
    samples_.clear();
}

bool LowSpeedMeter::Tick(Clock::time_point now, bool moving, uint64_t totalBytes) {
    // A tick whose time is not after the previous one adds no moving time.
    if (lastTick_ && wasMoving_ && now > *lastTick_) {
        moved_ += now - *lastTick_;
    }
    lastTick_ = now;
    wasMoving_ = moving;
    if (minimumBytes_ == 0 || !moving) {
        return false;
    }
    if (samples_.empty() || moved_ - samples_.back().moved >= window_ / 16) {
        samples_.push_back({moved_, totalBytes});
    }
    const Clock::duration windowStart = moved_ - window_;
    while (samples_.size() >= 2 && samples_[1].moved <= windowStart) {
        samples_.pop_front();
    }
    const Sample& first = samples_.front();
    // Until a whole window of moving time has passed, the front sample lies after windowStart and
    // the answer stays false.
    return first.moved <= windowStart && totalBytes < first.bytes + minimumBytes_;
}

}  // namespace win32::http

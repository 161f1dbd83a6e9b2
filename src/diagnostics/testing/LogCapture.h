// Test helper: collects every log record written while it lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/LogSink.h"

namespace ETWLogging::testing {

class LogCapture {
public:
    LogCapture() {
        previous_ = SetLogSinkHook([this](const LogRecord& r) {
            std::lock_guard<std::mutex> guard(lock_);
            records_.push_back(r);
        });
    }
    ~LogCapture() {
        if (levelSet_) {
            SetLogSinkLowestLevel(previousLowest_);
        }
        SetLogSinkHook(std::move(previous_));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Levels below `lowest` count as disabled while the capture lives (by default every level
    // is enabled), so rules of the form "logged only when level N is enabled" can be tested.
    void SetEnabledLevel(DWORD lowest) {
        const DWORD old = SetLogSinkLowestLevel(lowest);
        if (!levelSet_) {
            previousLowest_ = old;
            levelSet_ = true;
        }
    }

    std::vector<LogRecord> Records() const {
        std::lock_guard<std::mutex> guard(lock_);
        return records_;
    }

    // True when some record at this level contains the text.
    bool Contains(DWORD level, const std::u16string& text) const {
        std::lock_guard<std::mutex> guard(lock_);
        return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
            return r.level == level && r.text.find(text) != std::u16string::npos;
        });
    }

    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        records_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<LogRecord> records_;
    LogSinkHook previous_;
    DWORD previousLowest_ = 0;
    bool levelSet_ = false;
};

}  // namespace ETWLogging::testing

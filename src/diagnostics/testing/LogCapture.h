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
    ~LogCapture() { SetLogSinkHook(std::move(previous_)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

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
};

}  // namespace ETWLogging::testing

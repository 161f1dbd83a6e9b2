// The local wall clock of the file log, a seam so tests can pose any time of day.
#pragma once

#include <memory>

#include <windows.h>

namespace ETWLogging {

class LocalClock {
public:
    virtual ~LocalClock() = default;
    virtual SYSTEMTIME Now() = 0;
};

// GetLocalTime.
std::shared_ptr<LocalClock> SystemLocalClock();

}  // namespace ETWLogging

// The credentials registry's reader of the daemon's log (see RegistryMain.cpp): lines about
// messages the daemon dropped are counted and reported (core/DropReport.h), every other line is
// copied to standard error, each kind at most once a minute with a count of those held back
// (core/DaemonLogLines.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "core/DaemonLogLines.h"
#include "core/DropReport.h"

namespace tidewire::registry {

// Reads the daemon's log until it ends, or until stop is set and nothing more is waiting.
class DaemonLogReader {
public:
    explicit DaemonLogReader(int fd);
    ~DaemonLogReader();
    DaemonLogReader(const DaemonLogReader&) = delete;
    DaemonLogReader& operator=(const DaemonLogReader&) = delete;

    void Start();
    // Reads what is waiting, reports every count and ends the thread.
    void Stop();

private:
    static constexpr int kPipeBytes = 1 << 20;
    static constexpr size_t kMaxLine = 16384;
    // How often the stop flag is looked at while the log is quiet, when there is no stop event.
    static constexpr int kStopCheckMs = 200;

    void Run();
    void Take(const char* data, size_t size);
    void Line(const std::string& line);
    void Flush(bool all);

    const int fd_;
    const int stopFd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    tidewire::DropCounter counter_;
    tidewire::DaemonLineThrottle lines_;
    std::string line_;
    bool skipping_ = false;
};

}  // namespace tidewire::registry

#include "credentials/DaemonLogReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/Log.h"

namespace tidewire::registry {

DaemonLogReader::DaemonLogReader(int fd) : fd_(fd), stopFd_(::eventfd(0, EFD_CLOEXEC)) {}

DaemonLogReader::~DaemonLogReader() {
    Stop();
    ::close(fd_);
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
}

void DaemonLogReader::Start() {
    // A large pipe, so the daemon (which waits while its log is full) rarely waits for us.
    ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
    thread_ = std::thread([this] { Run(); });
}

void DaemonLogReader::Stop() {
    const uint64_t one = 1;
    if (stopFd_ < 0 || ::write(stopFd_, &one, sizeof(one)) != ssize_t(sizeof(one))) {
        stop_ = true;  // looked at on the next quiet poll
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DaemonLogReader::Run() {
    char chunk[65536];
    for (;;) {
        const auto now = tidewire::DropCounter::Clock::now();
        const auto due = std::min(counter_.Due(), lines_.Due());
        int timeout = stopFd_ >= 0 ? -1 : kStopCheckMs;
        if (due <= now) {
            timeout = 0;
        } else if (due != tidewire::DropCounter::Clock::time_point::max()) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
            timeout = timeout < 0 ? int(std::min<long long>(wait, INT32_MAX))
                                  : int(std::min<long long>(wait, kStopCheckMs));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd_ >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) {
            Log(LogLevel::Error, "registry: cannot read the daemon's log: %s",
                std::strerror(errno));
            break;
        }
        if (ready > 0 && fds[0].revents == 0) {
            break;  // asked to stop, and nothing more is waiting
        }
        if (ready > 0) {
            const ssize_t got = ::read(fd_, chunk, sizeof(chunk));
            if (got == 0) {
                break;  // the daemon has ended
            }
            if (got > 0) {
                Take(chunk, size_t(got));
            }
        } else if (stop_) {
            break;
        }
        Flush(false);
    }
    if (!line_.empty()) {
        Line(line_);
    }
    Flush(true);
}

void DaemonLogReader::Take(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            Line(line_);
            line_.clear();
            skipping_ = false;
        } else if (!skipping_) {
            line_.push_back(data[i]);
            if (line_.size() >= kMaxLine) {
                Line(line_);  // the rest of an overlong line is left out
                line_.clear();
                skipping_ = true;
            }
        }
    }
}

void DaemonLogReader::Line(const std::string& line) {
    if (counter_.Take(line)) {
        return;
    }
    // Another user can make the daemon write a line per connection: each kind of line is
    // written at most once a minute, with a count of those held back.
    if (auto text = lines_.Take(line, tidewire::DaemonLineThrottle::Clock::now())) {
        std::fprintf(stderr, "%s\n", text->c_str());
        if (auto note = tidewire::DaemonLineNote(line)) {
            std::fprintf(stderr, "%s\n", note->c_str());
        }
    }
}

void DaemonLogReader::Flush(bool all) {
    const auto now = tidewire::DropCounter::Clock::now();
    for (const auto& text : counter_.Report(now, all)) {
        Log(LogLevel::Warning, "registry: %s", text.c_str());
    }
    for (const auto& text : lines_.Report(now, all)) {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

}  // namespace tidewire::registry

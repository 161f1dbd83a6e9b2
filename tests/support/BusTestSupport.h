// Helpers for tests of the bus library: the library loaded as the system loads it, a bus
// daemon per machine root, forked peer processes and recorders for callbacks.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Tidewire.h"
#include "support/BusDaemon.h"
#include "support/ChildProgram.h"
#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "core/ReplyConvention.h"
#include "core/Stamp.h"

namespace keelbasetest {

using namespace std::chrono_literals;

// Holds every delivery until opened, then counts them.
struct DeliveryGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<size_t> arrived{0};

    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
    static uint32_t OnMessage(void* context, const TidewireMessageHeader*, const char16_t*,
                              const char16_t*, const char16_t*) {
        auto* self = static_cast<DeliveryGate*>(context);
        std::unique_lock lock(self->mutex);
        self->opened.wait(lock, [self] { return self->open; });
        ++self->arrived;
        return 0;
    }
};

// The bus library, loaded with dlopen and bound through CreateObject like the system does.
class Library {
public:
    Library() {
        handle_ = dlopen(ZEL_PATH_Tidewire, RTLD_NOW | RTLD_LOCAL);
        if (handle_ != nullptr) {
            auto create = reinterpret_cast<void* (*)(uint32_t)>(dlsym(handle_, "CreateObject"));
            if (create != nullptr) {
                table_ = static_cast<const TidewireFunctionTable*>(create(2001000));
            }
        }
    }
    ~Library() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    void* handle() const { return handle_; }
    const TidewireFunctionTable* table() const { return table_; }
    const TidewireFunctionTable* operator->() const { return table_; }

private:
    void* handle_ = nullptr;
    const TidewireFunctionTable* table_ = nullptr;
};

// The machine's bus daemon, started with start-bus for a machine root for the test.
class BusDaemon : public zeltest::BusDaemon {
public:
    explicit BusDaemon(const std::string& root, std::vector<std::string> extraArgs = {})
        : zeltest::BusDaemon(TIDEWIRE_START_BUS, root, std::move(extraArgs)) {}
};

// A one-way pipe for "ready"/"go" bytes and short strings between forked processes.
class Pipe {
public:
    Pipe() {
        if (::pipe(fds_) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~Pipe() {
        for (int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    bool Write(const std::string& text) {
        const uint32_t size = uint32_t(text.size());
        return ::write(fds_[1], &size, sizeof(size)) == ssize_t(sizeof(size)) &&
               ::write(fds_[1], text.data(), size) == ssize_t(size);
    }
    std::string Read() {
        uint32_t size = 0;
        if (!ReadAll(&size, sizeof(size))) {
            return "<closed>";
        }
        std::string text(size, '\0');
        return ReadAll(text.data(), size) ? text : "<closed>";
    }

private:
    bool ReadAll(void* buffer, size_t size) {
        auto* bytes = static_cast<char*>(buffer);
        while (size > 0) {
            const ssize_t got = ::read(fds_[0], bytes, size);
            if (got <= 0) {
                return false;
            }
            bytes += got;
            size -= size_t(got);
        }
        return true;
    }
    int fds_[2];
};

// The drops the registry of a bus folder (<root>/bus, or the root bus's <root>/bus/root) has
// reported so far for a process in its registry.log.
inline size_t DropsReportedIn(const std::string& folder, pid_t pid) {
    return zeltest::DropsReportedIn(folder, [pid](pid_t dropped, uid_t) { return dropped == pid; });
}

// The threads of this process.
inline size_t ThreadCount() {
    std::error_code error;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// A peer process: a fork that runs body() and exits with its result, without returning into
// the test framework. Peers are forked while the test process has no other thread: a fork
// copies only the forking thread, so a lock that another thread (a bus handle's, or the
// allocator's) held at that moment would stay held in the peer for good. A test therefore
// forks its peers before it opens handles of its own, and lets them start with a pipe.
// A peer the test did not wait for (it failed half-way) is killed, so that the failure is
// reported instead of the test waiting for a peer that waits for the test.
class Peer {
public:
    explicit Peer(std::function<int()> body) {
        EXPECT_EQ(ThreadCount(), 1u) << "a peer forked while other threads run may deadlock";
        process_ = std::make_unique<zeltest::ForkedProcess>(
            [body = std::move(body)](zeltest::ForkedProcess&) {
                try {
                    return body();
                } catch (...) {
                    return 99;
                }
            });
    }
    pid_t pid() const { return process_->pid(); }
    // The peer's exit code; -1 when it did not exit normally.
    int Wait() { return process_->Join(); }

private:
    std::unique_ptr<zeltest::ForkedProcess> process_;
};

struct Received {
    TidewireMessageHeader header;
    std::u16string name;
    std::u16string sender;
    std::u16string payload;
    uint32_t status = 0;
    uint64_t replyIndex = 0;
};

// Records the callbacks it gets; the C callbacks take it as their context.
class Recorder {
public:
    static uint32_t OnMessage(void* context, const TidewireMessageHeader* header,
                              const char16_t* name, const char16_t* sender,
                              const char16_t* payload) {
        auto* self = static_cast<Recorder*>(context);
        self->Add({*header, name, sender, payload, 0, 0});
        return 0;
    }
    static uint32_t OnReply(void* context, uint64_t index, const TidewireMessageHeader* header,
                            const char16_t* name, const char16_t* sender, const char16_t* payload,
                            uint32_t status) {
        auto* self = static_cast<Recorder*>(context);
        self->Add({*header, name, sender, payload, status, index});
        return 0;
    }

    // Notifies under the lock: a waiter that sees the new item cannot return (and let the
    // recorder go) before the callback is done with it.
    void Add(Received received) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(received));
        changed_.notify_all();
    }
    // Waits until at least count callbacks arrived (or the time is up).
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return items_.size() >= count; });
    }
    std::vector<Received> Items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> items_;
};

inline TidewireMessageHeader Template() {
    return tidewire::HeaderTemplate();
}

// Answers a delivered request as the system's bus client does: reply, then non-reply copy.
inline uint32_t PublishReply(const TidewireFunctionTable* table, TidewireHandle bus,
                             const TidewireMessageHeader& request, const char16_t* name,
                             const char16_t* payload) {
    return tidewire::PublishReplyAndCopy(table, bus, request, name, u"peer", payload);
}

inline std::string OriginatorName(const TidewireMessageHeader& header) {
    return std::string(reinterpret_cast<const char*>(header.originatorAddress),
                       strnlen(reinterpret_cast<const char*>(header.originatorAddress), 24));
}

inline uint32_t OriginatorPid(const TidewireMessageHeader& header) {
    uint32_t extra[3];
    std::memcpy(extra, header.originatorExtra, sizeof(extra));
    return extra[1];
}

inline uint32_t OriginatorUid(const TidewireMessageHeader& header) {
    uint32_t extra[3];
    std::memcpy(extra, header.originatorExtra, sizeof(extra));
    return extra[0];
}

// This process's standard error goes to a file while it lives, so a test can read what the bus
// library logged.
class StderrToFile {
public:
    StderrToFile() {
        // A new file of a name nobody could foresee, made where nothing stood (0600): another
        // user's link in /tmp is never written through.
        std::string name = "/tmp/zel-stderr-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            path_ = name;
        }
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    std::string Text() const {
        std::ifstream in(path_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Stops a process while it lives (SIGSTOP), and lets it go on at the end.
struct FrozenProcess {
    pid_t pid;
    explicit FrozenProcess(pid_t stopped) : pid(stopped) { ::kill(pid, SIGSTOP); }
    ~FrozenProcess() { ::kill(pid, SIGCONT); }
    FrozenProcess(const FrozenProcess&) = delete;
    FrozenProcess& operator=(const FrozenProcess&) = delete;
};

// A test machine with its bus daemon (started for the test, stopped after it) and the library
// bound. Handles opened with Open() are closed at the end.
class BusFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(lib_.table(), nullptr) << dlerror();
        daemon_ = std::make_unique<BusDaemon>(machine_.path(), DaemonArguments());
        ASSERT_TRUE(daemon_->started());
    }
    void TearDown() override {
        for (auto handle : handles_) {
            lib_->close(handle);
        }
        daemon_.reset();
    }
    virtual std::vector<std::string> DaemonArguments() const { return {}; }
    const std::string& root() const { return machine_.path(); }
    TidewireHandle Open() {
        TidewireHandle handle = nullptr;
        EXPECT_EQ(lib_->open(&handle), 0u);
        EXPECT_NE(handle, nullptr);
        handles_.push_back(handle);
        return handle;
    }
    // For peers: a handle that the peer closes itself.
    TidewireHandle OpenInPeer() {
        TidewireHandle handle = nullptr;
        return lib_->open(&handle) == 0 ? handle : nullptr;
    }

    zeltest::MachineRoot machine_;
    Library lib_;
    std::unique_ptr<BusDaemon> daemon_;
    std::vector<TidewireHandle> handles_;
};

// A machine whose bus is open to nobody as well; started by root, so it has a root bus (the
// root bus's folder and the shared socket's folder named).
class RootBusFixture : public BusFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: only root's start-bus starts a root bus";
        }
        BusFixture::SetUp();
        ::chmod(root().c_str(), 0755);
    }
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }
    std::string RootBusFolder() const { return root() + "/bus/root"; }
    std::string SocketFolder() const { return root() + "/bus/shared"; }
};

// The same, with the bus open to nobody as well, the other user the tests act as.
#ifdef ZEL_PATH_bus
// (For test binaries that use the bus tool.) Starts `count` bus tools as nobody, each publishing
// `name` with a payload of `payloadChars` characters for `forMs` milliseconds; each prints
// "publishing" once it has joined the bus, then the number it sent when it ends.
inline std::vector<std::unique_ptr<zeltest::ChildProgram>> StartFloodsAsNobody(
    const std::string& root, const std::string& name, size_t payloadChars, int forMs,
    int count = 2) {
    std::vector<std::unique_ptr<zeltest::ChildProgram>> floods;
    for (int i = 0; i < count; ++i) {
        floods.push_back(std::make_unique<zeltest::ChildProgram>(
            ZEL_PATH_bus,
            std::vector<std::string>{"publish", name, "x", "--payload-size",
                                     std::to_string(payloadChars), "--for", std::to_string(forMs)},
            zeltest::NobodySpawner(root)));
    }
    return floods;
}
#endif

class BusOpenToNobodyFixture : public BusFixture {
protected:
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }
};

}  // namespace keelbasetest

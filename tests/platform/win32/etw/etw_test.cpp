#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "etw/sessions.h"
#include "evntrace.h"
#include "platform/win32/file/FileTestSupport.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"
#include "support/SmallDisk.h"
#include "zeltrace.h"

namespace {

constexpr GUID kProvider = ZEL_TRACE_PROVIDER;
constexpr GUID kEventClass = {
    0xCD1DAAD0, 0x54CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

// Collects the control requests a provider receives, as the tracing system delivers them.
struct Provider {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<WMIDPREQUESTCODE, TRACEHANDLE>> requests;
    UCHAR level = 0;
    ULONG flags = 0;
    TRACEHANDLE handle = 0;

    static ULONG WINAPI Callback(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
        auto* self = static_cast<Provider*>(context);
        const TRACEHANDLE session = GetTraceLoggerHandle(buffer);
        std::lock_guard<std::mutex> guard(self->lock);
        if (code == WMI_ENABLE_EVENTS) {
            self->level = GetTraceEnableLevel(session);
            self->flags = GetTraceEnableFlags(session);
        }
        self->requests.emplace_back(code, session);
        self->changed.notify_all();
        return 0;
    }

    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20),
                                [&] { return requests.size() >= count; });
    }

    ULONG Register() {
        TRACE_GUID_REGISTRATION reg{&kEventClass, nullptr};
        return RegisterTraceGuidsW(&Provider::Callback, this, &kProvider, 1, &reg, nullptr, nullptr,
                                   &handle);
    }
};

struct Event {
    EVENT_TRACE_HEADER header{};
    MOF_FIELD fields[2]{};
};

ULONG SendEvent(TRACEHANDLE session, const std::vector<uint8_t>& record, const std::string& text,
                UCHAR level) {
    Event e;
    e.header.Size = sizeof(Event);
    e.header.Class.Type = 1;
    e.header.Class.Level = level;
    e.header.Class.Version = 2;
    e.header.Guid = kEventClass;
    e.header.Context.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
    e.fields[0].DataPtr = reinterpret_cast<uintptr_t>(record.data());
    e.fields[0].Length = static_cast<ULONG>(record.size());
    e.fields[1].DataPtr = reinterpret_cast<uintptr_t>(text.data());
    e.fields[1].Length = static_cast<ULONG>(text.size());
    return TraceEvent(session, &e.header);
}

class EtwTest : public zeltest::MachineTest {};

TEST_F(EtwTest, SessionOfAnotherProcessEnablesProviderAndCollectsItsEvents) {
    Provider provider;
    ASSERT_EQ(provider.Register(), 0u);
    const std::string tool = ZEL_PATH_tracelog;
    const std::string id = zeltest::ProgramOutput(
        tool, {"start", "{E16CA450-55CC-11E0-B8AF-0800200C9A66}", "5", "0x10"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(provider.WaitFor(1));
    TRACEHANDLE session;
    {
        std::lock_guard<std::mutex> guard(provider.lock);
        EXPECT_EQ(provider.requests[0].first, WMI_ENABLE_EVENTS);
        session = provider.requests[0].second;
        EXPECT_EQ(provider.level, 5);
        EXPECT_EQ(provider.flags, 0x10u);
    }
    const std::vector<uint8_t> record = {1, 2, 3, 4, 0, 0xFF};
    ASSERT_EQ(SendEvent(session, record, "hello", 4), 0u);

    auto events = win32::etw::ReadEvents(static_cast<uint32_t>(std::stoul(id)));
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(events.value.size(), 1u);
    const auto& e = events.value[0];
    ASSERT_EQ(e.header.size(), 48u);
    EVENT_TRACE_HEADER header;
    std::memcpy(&header, e.header.data(), sizeof(header));
    EXPECT_EQ(header.Size, 80);
    EXPECT_EQ(header.Class.Level, 4);
    EXPECT_EQ(header.Context.Flags, 0x120000u);
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0], record);
    EXPECT_EQ(std::string(e.fields[1].begin(), e.fields[1].end()), "hello");
    EXPECT_EQ(e.pid, static_cast<uint32_t>(::getpid()));

    zeltest::RunProgram(tool, {"stop", id.substr(0, id.find('\n'))});
    ASSERT_TRUE(provider.WaitFor(2));
    {
        std::lock_guard<std::mutex> guard(provider.lock);
        EXPECT_EQ(provider.requests[1].first, WMI_DISABLE_EVENTS);
    }
    EXPECT_EQ(SendEvent(session, record, "late", 4), static_cast<ULONG>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(UnregisterTraceGuids(provider.handle), 0u);
}

TEST_F(EtwTest, RunningSessionEnablesANewProviderAtOnce) {
    auto id = win32::etw::StartSession(kProvider, 3, 0);
    ASSERT_TRUE(id.ok());
    Provider provider;
    ASSERT_EQ(provider.Register(), 0u);
    ASSERT_TRUE(provider.WaitFor(1));
    {
        std::lock_guard<std::mutex> guard(provider.lock);
        EXPECT_EQ(provider.requests[0].first, WMI_ENABLE_EVENTS);
        EXPECT_EQ(provider.level, 3);
    }
    // Not under the provider's lock: unregistering waits for a delivery in flight to it.
    UnregisterTraceGuids(provider.handle);
}

// A process that registers while a session runs sends its first event at once: the session
// enables the registration before RegisterTraceGuids returns, and only once.
TEST_F(EtwTest, RunningSessionGetsANewProvidersFirstEvent) {
    auto first = win32::etw::StartSession(kProvider, 1, 0);
    ASSERT_TRUE(first.ok());
    Provider provider;
    ASSERT_EQ(provider.Register(), 0u);
    TRACEHANDLE session;
    {
        std::lock_guard<std::mutex> guard(provider.lock);
        ASSERT_EQ(provider.requests.size(), 1u);
        EXPECT_EQ(provider.requests[0].first, WMI_ENABLE_EVENTS);
        EXPECT_EQ(provider.level, 1);
        session = provider.requests[0].second;
    }
    ASSERT_EQ(SendEvent(session, {7}, "first", 1), 0u);
    auto events = win32::etw::ReadEvents(first.value);
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(events.value.size(), 1u);
    EXPECT_EQ(std::string(events.value[0].fields[1].begin(), events.value[0].fields[1].end()),
              "first");

    // The watcher goes on from there: a later session is announced, the first one not again.
    auto second = win32::etw::StartSession(kProvider, 4, 0);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(provider.WaitFor(2));
    {
        std::lock_guard<std::mutex> guard(provider.lock);
        ASSERT_EQ(provider.requests.size(), 2u);
        EXPECT_EQ(provider.requests[1].first, WMI_ENABLE_EVENTS);
        EXPECT_EQ(provider.requests[1].second, win32::etw::SessionHandle(second.value));
    }
    EXPECT_EQ(UnregisterTraceGuids(provider.handle), 0u);
}

TEST_F(EtwTest, UnregisteredProviderIsNotCalledAgain) {
    Provider gone;
    Provider stays;
    ASSERT_EQ(gone.Register(), 0u);
    ASSERT_EQ(stays.Register(), 0u);
    ASSERT_EQ(UnregisterTraceGuids(gone.handle), 0u);
    EXPECT_EQ(UnregisterTraceGuids(gone.handle), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(win32::etw::StartSession(kProvider, 4, 0).ok());
    ASSERT_TRUE(stays.WaitFor(1));  // both would be told in the same pass
    std::lock_guard<std::mutex> guard(gone.lock);
    EXPECT_TRUE(gone.requests.empty());
    UnregisterTraceGuids(stays.handle);
}

// A session's events hold what providers sent, other users' requests among them: its event file
// is its owner's alone, whatever the umask; its session file stays readable by every provider.
TEST_F(EtwTest, EventFilesAreTheSessionOwnersAlone) {
    const mode_t umask = ::umask(0);
    auto id = win32::etw::StartSession(kProvider, 4, 0);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(win32::etw::StopSession(id.value), 0u);
    ::umask(umask);
    const std::string folder = win32::etw::SessionFolder().value;
    const std::string events = folder + "/" + std::to_string(id.value) + ".events";
    const std::string session = folder + "/" + std::to_string(id.value) + ".session";
    struct stat st {};
    ASSERT_EQ(::stat(events.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(session.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (::geteuid() != 0) {
        return;  // another user's view needs root
    }
    const int status = zeltest::RunAsNobody(root(), [&] {
        if (::open(events.c_str(), O_RDONLY) >= 0 || errno != EACCES) {
            return 1;
        }
        auto seen = win32::etw::ReadSession(id.value);
        return seen.ok() && !seen.value.active ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

// A session's event file has a bound, so a flood of what a process traces never fills the disk:
// an event that no longer fits is lost, as on Windows when a session has no room.
TEST_F(EtwTest, AFullSessionLosesTheEventsPastItsBound) {
    auto id = win32::etw::StartSession(kProvider, 4, 0);
    ASSERT_TRUE(id.ok());
    win32::etw::StoredEvent event;
    event.header.assign(48, 0);
    ASSERT_EQ(win32::etw::AppendEvent(id.value, event), ERROR_SUCCESS);
    const std::string events =
        win32::etw::SessionFolder().value + "/" + std::to_string(id.value) + ".events";
    // Nearly full (a sparse file: no need to write 64 MiB of events first).
    ASSERT_EQ(::truncate(events.c_str(), off_t(win32::etw::kMaxEventFileBytes - 8)), 0);
    EXPECT_EQ(win32::etw::AppendEvent(id.value, event), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    struct stat st {};
    ASSERT_EQ(::stat(events.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), win32::etw::kMaxEventFileBytes - 8);
    EXPECT_EQ(win32::etw::StopSession(id.value), 0u);
}

using filetest::ReadText;

// Runs `body` in a forked child that an alarm ends if it blocks; its exit status (0 when every
// check inside held, 98 when it was ended by the alarm).
int InChildThatCannotHang(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return 99;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// A process forked while the watcher delivers to a provider's callback (the watcher holds the
// delivery lock then) registers in the child all the same: the child never inherits a held lock.
TEST_F(EtwTest, AChildForkedWhileACallbackRunsRegistersAndTraces) {
    struct SlowProvider : Provider {
        std::mutex gateLock;
        std::condition_variable gateChanged;
        bool entered = false;
        bool open = false;
        static ULONG WINAPI Slow(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
            auto* self = static_cast<SlowProvider*>(context);
            std::unique_lock<std::mutex> gate(self->gateLock);
            self->entered = true;
            self->gateChanged.notify_all();
            self->gateChanged.wait(gate, [&] { return self->open; });
            gate.unlock();
            return Callback(code, context, size, buffer);
        }
    } slow;
    TRACE_GUID_REGISTRATION reg{&kEventClass, nullptr};
    ASSERT_EQ(RegisterTraceGuidsW(&SlowProvider::Slow, &slow, &kProvider, 1, &reg, nullptr, nullptr,
                                  &slow.handle),
              0u);
    ASSERT_TRUE(win32::etw::StartSession(kProvider, 4, 0).ok());
    {
        std::unique_lock<std::mutex> gate(slow.gateLock);
        ASSERT_TRUE(slow.gateChanged.wait_for(gate, std::chrono::seconds(20),
                                              [&] { return slow.entered; }));
    }
    // The callback is let go a moment after the fork began (the fork waits for it).
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> gate(slow.gateLock);
        slow.open = true;
        slow.gateChanged.notify_all();
    });
    const int status = InChildThatCannotHang([] {
        Provider child;
        if (child.Register() != 0) {
            return 1;
        }
        if (!child.WaitFor(1)) {
            return 2;
        }
        const int sent = SendEvent(child.requests[0].second, {1}, "child", 4) == 0 ? 0 : 3;
        return UnregisterTraceGuids(child.handle) == 0 ? sent : 4;
    });
    opener.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(slow.WaitFor(1));
    EXPECT_EQ(UnregisterTraceGuids(slow.handle), 0u);
}

// Whatever is put at a session's event file in the caller's place is never written through or
// waited on: a link (to a file of root's that must not change), a pipe with or without a reader,
// another user's file, a folder, a file others may write or read.
TEST_F(EtwTest, WhatIsPutAtAnEventFileIsNeverWrittenThroughNorWaitedOn) {
    auto id = win32::etw::StartSession(kProvider, 4, 0);
    ASSERT_TRUE(id.ok());
    const std::string folder = win32::etw::SessionFolder().value;
    const std::string events = folder + "/" + std::to_string(id.value) + ".events";
    const std::string target = root() + "/secret";
    win32::etw::StoredEvent event;
    event.header.assign(48, 0);
    event.fields.push_back({'e', 'v', 'e', 'n', 't'});
    const bool asRoot = ::geteuid() == 0;
    const struct {
        const char* what;
        std::function<void()> place;
        DWORD error;
    } cases[] = {
        {"a link to root's file", [&] { ASSERT_EQ(::symlink(target.c_str(), events.c_str()), 0); },
         ERROR_CANT_RESOLVE_FILENAME},
        {"a pipe without a reader", [&] { ASSERT_EQ(::mkfifo(events.c_str(), 0600), 0); },
         ERROR_BAD_FILE_TYPE},
        {"a folder", [&] { ASSERT_EQ(::mkdir(events.c_str(), 0700), 0); },
         ERROR_DIRECTORY_NOT_SUPPORTED},
        {"a file others may write",
         [&] {
             std::ofstream(events).put('x');
             ASSERT_EQ(::chmod(events.c_str(), 0622), 0);
         },
         ERROR_INVALID_ACL},
        {"a file others may read",
         [&] {
             std::ofstream(events).put('x');
             ASSERT_EQ(::chmod(events.c_str(), 0644), 0);
         },
         ERROR_INVALID_ACL},
        {"another user's file",
         [&] {
             std::ofstream(events).put('x');
             ASSERT_EQ(::chmod(events.c_str(), 0600), 0);
             if (asRoot) {
                 ASSERT_EQ(::chown(events.c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
             }
         },
         asRoot ? DWORD(ERROR_INVALID_OWNER) : DWORD(ERROR_SUCCESS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(events);
        { std::ofstream(target) << "root's own"; }
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        c.place();
        const int status = InChildThatCannotHang(
            [&] { return win32::etw::AppendEvent(id.value, event) == c.error ? 0 : 1; });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadText(target), "root's own");
    }
    // A pipe with a reader opens at once: it is refused after the open, nothing sent into it.
    std::filesystem::remove_all(events);
    ASSERT_EQ(::mkfifo(events.c_str(), 0600), 0);
    const int reader = ::open(events.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(InChildThatCannotHang([&] {
                  return win32::etw::AppendEvent(id.value, event) == ERROR_BAD_FILE_TYPE ? 0 : 1;
              }),
              0);
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer left, nothing written
    ::close(reader);
    // The pipe is not read as the session's events either.
    EXPECT_EQ(InChildThatCannotHang([&] {
                  return win32::etw::ReadEvents(id.value).error == ERROR_BAD_FILE_TYPE ? 0 : 1;
              }),
              0);
}

// A process running as root takes only sessions root made: a session file of another user, or
// one reached through a link, is neither listed nor read; a session folder another user may
// change is refused.
TEST_F(EtwTest, ARootProcessTakesOnlySessionsRootMade) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to another user";
    }
    auto own = win32::etw::StartSession(kProvider, 4, 0);
    auto users = win32::etw::StartSession(kProvider, 4, 0);
    auto linked = win32::etw::StartSession(kProvider, 4, 0);
    ASSERT_TRUE(own.ok() && users.ok() && linked.ok());
    const std::string folder = win32::etw::SessionFolder().value;
    const auto session = [&](uint32_t id) {
        return folder + "/" + std::to_string(id) + ".session";
    };
    ASSERT_EQ(::chown(session(users.value).c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
    ASSERT_EQ(::rename(session(linked.value).c_str(), (root() + "/elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink((root() + "/elsewhere").c_str(), session(linked.value).c_str()), 0);

    const auto listed = win32::etw::ListSessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, own.value);
    EXPECT_EQ(win32::etw::ReadSession(users.value).error, DWORD(ERROR_INVALID_OWNER));
    EXPECT_EQ(win32::etw::ReadSession(linked.value).error, DWORD(ERROR_CANT_RESOLVE_FILENAME));
    EXPECT_NE(win32::etw::StopSession(users.value), 0u);

    // The sessions folder (and the etw folder above it) must be root's alone.
    for (const std::string& part : {folder, root() + "/etw"}) {
        SCOPED_TRACE(part);
        ASSERT_EQ(::chown(part.c_str(), zeltest::kNobodyId, 0), 0);
        EXPECT_EQ(win32::etw::SessionFolder().error, DWORD(ERROR_INVALID_OWNER));
        EXPECT_FALSE(win32::etw::StartSession(kProvider, 4, 0).ok());
        ASSERT_EQ(::chown(part.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(part.c_str(), 0777), 0);
        EXPECT_EQ(win32::etw::SessionFolder().error, DWORD(ERROR_INVALID_ACL));
        ASSERT_EQ(::chmod(part.c_str(), 0755), 0);
    }
    // Nor is a link put in the place of a folder followed.
    std::filesystem::rename(folder, root() + "/moved");
    ASSERT_EQ(::symlink((root() + "/moved").c_str(), folder.c_str()), 0);
    EXPECT_EQ(win32::etw::SessionFolder().error, DWORD(ERROR_CANT_RESOLVE_FILENAME));
}

// Blocks a file holds on disk.
uint64_t AllocatedBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

// A ring takes its disk when it starts (both halves, without changing what they hold), so its
// events never need more; when it turns, the new half takes the space the dropped one gave back.
TEST_F(EtwTest, ARingTakesItsDiskWhenItStarts) {
    constexpr uint64_t kRing = win32::etw::kMinRingBytes;
    auto id = win32::etw::StartSession(kProvider, 4, 0, kRing);
    ASSERT_TRUE(id.ok());
    const std::string events =
        win32::etw::SessionFolder().value + "/" + std::to_string(id.value) + ".events";
    const std::string older = events + ".old";
    for (const std::string& half : {events, older}) {
        struct stat st {};
        ASSERT_EQ(::stat(half.c_str(), &st), 0) << half;
        EXPECT_EQ(st.st_size, 0) << half;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << half;
        EXPECT_GE(AllocatedBytes(half), kRing / 2) << half;
    }
    ASSERT_TRUE(win32::etw::ReadEvents(id.value).ok());
    EXPECT_TRUE(win32::etw::ReadEvents(id.value).value.empty());

    win32::etw::StoredEvent event;
    event.header.assign(48, 0);
    event.fields.push_back(std::vector<uint8_t>(20000, 'x'));
    const uint64_t before = AllocatedBytes(events);
    ASSERT_EQ(win32::etw::AppendEvent(id.value, event), 0u);
    EXPECT_EQ(AllocatedBytes(events), before);
    // Past half the ring: the first half moves to the older name; the new one has its space.
    struct stat first {};
    ASSERT_EQ(::stat(events.c_str(), &first), 0);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(win32::etw::AppendEvent(id.value, event), 0u);
    }
    struct stat turned {};
    ASSERT_EQ(::stat(older.c_str(), &turned), 0);
    EXPECT_EQ(turned.st_ino, first.st_ino);
    EXPECT_GE(AllocatedBytes(events), kRing / 2);
    auto read = win32::etw::ReadEvents(id.value);
    ASSERT_TRUE(read.ok());
    EXPECT_GT(read.value.size(), 20u);
}

// On a disk that filled up after a ring started, the ring still records, through its turns;
// a session of no ring on the same disk loses its events (the disk is full indeed).
TEST_F(EtwTest, ARingRecordsOnAFullDisk) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small disk";
    }
    const std::string disk = root() + "/disk";
    const int status = zeltest::OnASmallDisk(disk, "4m", [&] {
        auto ring = win32::etw::StartSession(kProvider, 4, 0, win32::etw::kMinRingBytes);
        auto plain = win32::etw::StartSession(kProvider, 4, 0);
        if (!ring.ok() || !plain.ok()) {
            return 1;
        }
        zeltest::FillVolume(disk);
        win32::etw::StoredEvent event;
        event.header.assign(48, 0);
        event.fields.push_back(std::vector<uint8_t>(20000, 'x'));
        if (win32::etw::AppendEvent(plain.value, event) != ERROR_DISK_FULL) {
            return 2;
        }
        // Three times through each half of the ring.
        for (int i = 0; i < 150; ++i) {
            event.fields[0][0] = static_cast<uint8_t>(i);
            if (win32::etw::AppendEvent(ring.value, event) != ERROR_SUCCESS) {
                return 3;
            }
        }
        auto read = win32::etw::ReadEvents(ring.value);
        return read.ok() && !read.value.empty() && read.value.back().fields[0][0] == 149 ? 0 : 4;
    });
    if (status == zeltest::kCannotMount) {
        GTEST_SKIP() << "cannot mount a small disk here";
    }
    EXPECT_EQ(status, 0);
}

// A ring's disk is taken when it starts or not at all: with no room for it, the session does
// not start and leaves nothing behind.
TEST_F(EtwTest, ARingWithoutRoomDoesNotStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small disk";
    }
    const std::string disk = root() + "/disk";
    const int status = zeltest::OnASmallDisk(disk, "4m", [&] {
        auto ring = win32::etw::StartSession(kProvider, 4, 0, 8 * win32::etw::kMinRingBytes);
        if (ring.ok() || ring.error != ERROR_DISK_FULL) {
            return 1;
        }
        const auto left = std::filesystem::directory_iterator(disk + "/etw/sessions");
        return left == std::filesystem::directory_iterator() ? 0 : 2;
    });
    if (status == zeltest::kCannotMount) {
        GTEST_SKIP() << "cannot mount a small disk here";
    }
    EXPECT_EQ(status, 0);
}

TEST_F(EtwTest, InvalidSessionHandlesAreRefused) {
    WNODE_HEADER node{};
    node.HistoricalContext = 12345;
    SetLastError(0);
    EXPECT_EQ(GetTraceLoggerHandle(&node), static_cast<TRACEHANDLE>(-1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(GetTraceLoggerHandle(nullptr), static_cast<TRACEHANDLE>(-1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(GetTraceEnableLevel(win32::etw::SessionHandle(99)), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SendEvent(0, {}, "x", 3), static_cast<ULONG>(ERROR_INVALID_HANDLE));
}

TEST(EtwGuidTextTest, RoundTripsAndRefusesMalformedText) {
    EXPECT_EQ(win32::etw::GuidText(kProvider), "{E16CA450-55CC-11E0-B8AF-0800200C9A66}");
    GUID g{};
    EXPECT_TRUE(win32::etw::ParseGuidText("{e16ca450-55cc-11e0-b8af-0800200c9a66}", &g));
    EXPECT_EQ(std::memcmp(&g, &kProvider, sizeof(g)), 0);
    for (const char* bad :
         {"", "{E16CA450-55CC-11E0-B8AF-0800200C9A6}", "E16CA450x55CC-11E0-B8AF-0800200C9A66",
          "{E16CA450-55CC-11E0-B8AF-0800200C9A6G}"}) {
        EXPECT_FALSE(win32::etw::ParseGuidText(bad, &g)) << bad;
    }
}

}  // namespace

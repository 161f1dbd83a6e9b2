#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "etw/sessions.h"
#include "evntrace.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"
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
    std::lock_guard<std::mutex> guard(provider.lock);
    EXPECT_EQ(provider.requests[0].first, WMI_ENABLE_EVENTS);
    EXPECT_EQ(provider.level, 3);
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

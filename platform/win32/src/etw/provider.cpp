// Provider side of event tracing: registrations of this process, a watcher thread that learns
// of sessions through inotify and delivers enable and disable requests, and TraceEvent.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ExportGuard.h"
#include "errhandlingapi.h"
#include "etw/sessions.h"
#include "evntrace.h"

namespace win32::etw {
namespace {

constexpr uint64_t kRegistrationTag = 0x5E57000000000000ull;

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

struct Registration {
    WMIDPREQUEST callback = nullptr;
    void* context = nullptr;
    GUID control{};
    std::map<uint32_t, SessionInfo> enabled;  // sessions this registration was told about
};

class ProviderHub {
public:
    static ProviderHub& Instance() {
        // Never destroyed: the watcher may still run while the process exits.
        static const bool once = [] {
            current_.store(new ProviderHub());
            ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
            return true;
        }();
        (void)once;
        return *current_.load();
    }

    // A session that is already running enables the new registration before this returns, so
    // the provider's first event reaches it (the watcher would tell it only a moment later).
    Result<uint64_t> Register(WMIDPREQUEST callback, void* context, const GUID& control) {
        std::lock_guard<std::recursive_mutex> delivering(deliveryLock_);
        std::vector<Delivery> deliveries;
        uint64_t handle = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const DWORD err = watcherStarted_ ? WatchCurrentFolder() : StartWatcher();
            if (err != ERROR_SUCCESS) {
                return Result<uint64_t>::Fail(err);
            }
            handle = kRegistrationTag | ++lastId_;
            Registration reg;
            reg.callback = callback;
            reg.context = context;
            reg.control = control;
            for (const auto& s : ListSessions()) {
                if (!s.active) {
                    continue;
                }
                active_[s.id] = s;
                if (SameGuid(s.provider, control)) {
                    reg.enabled[s.id] = s;
                    deliveries.push_back({handle, WMI_ENABLE_EVENTS, s});
                }
            }
            regs_[handle] = reg;
            Wake();  // the watcher takes over from the sessions as they are now
        }
        for (const auto& d : deliveries) {
            Deliver(d);
        }
        return Result<uint64_t>::Ok(handle);
    }

    DWORD Unregister(uint64_t handle) {
        bool onWatcher;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (regs_.erase(handle) == 0) {
                return ERROR_INVALID_PARAMETER;
            }
            onWatcher = std::this_thread::get_id() == watcherThreadId_;
        }
        // Wait for a delivery in flight, unless the callback itself unregisters.
        if (!onWatcher) {
            std::lock_guard<std::recursive_mutex> wait(deliveryLock_);
        }
        return ERROR_SUCCESS;
    }

    bool ActiveSession(uint32_t id, SessionInfo* info) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = active_.find(id);
            if (watcherStarted_) {
                if (it == active_.end()) {
                    return false;
                }
                *info = it->second;
                return true;
            }
        }
        auto read = ReadSession(id);
        if (!read.ok() || !read.value.active) {
            return false;
        }
        *info = read.value;
        return true;
    }

private:
    // A process forked while the watcher held a lock would find it held for ever in the child,
    // where the watcher does not run: the fork waits until the watcher is idle in its poll, and
    // the child takes a hub of its own with the registrations and no watcher (its first
    // registration starts one).
    static void BeforeFork() {
        ProviderHub* hub = current_.load();
        hub->deliveryLock_.lock();
        hub->lock_.lock();
    }
    static void AfterForkInParent() {
        ProviderHub* hub = current_.load();
        hub->lock_.unlock();
        hub->deliveryLock_.unlock();
    }
    static void AfterForkInChild() {
        // The old hub's locks belong to the parent's threads; it is left as it is.
        ProviderHub* old = current_.load();
        auto* hub = new ProviderHub();
        hub->regs_ = old->regs_;
        hub->active_ = old->active_;
        hub->lastId_ = old->lastId_;
        for (int fd : {old->inotify_, old->wake_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        current_.store(hub);
    }

    DWORD StartWatcher() {
        auto folder = SessionFolder();
        if (!folder.ok()) {
            return folder.error;
        }
        inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (inotify_ < 0 || wake_ < 0 || WatchCurrentFolder() != ERROR_SUCCESS) {
            const DWORD err = Win32ErrorFromErrno(errno);
            if (inotify_ >= 0)
                ::close(inotify_);
            if (wake_ >= 0)
                ::close(wake_);
            inotify_ = wake_ = -1;
            return err;
        }
        watcherStarted_ = true;
        std::thread t([this] { Run(); });
        watcherThreadId_ = t.get_id();
        t.detach();
        return ERROR_SUCCESS;
    }

    // Watches the session folder of the current machine root (the root is fixed for a real
    // process; tests give each case a fresh one).
    DWORD WatchCurrentFolder() {
        auto folder = SessionFolder();
        if (!folder.ok()) {
            return folder.error;
        }
        if (folder.value == watchedFolder_) {
            return ERROR_SUCCESS;
        }
        const int wd = inotify_add_watch(
            inotify_, folder.value.c_str(),
            IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd < 0) {
            return Win32ErrorFromErrno(errno);
        }
        if (watch_ >= 0 && watch_ != wd) {
            inotify_rm_watch(inotify_, watch_);
        }
        watch_ = wd;
        watchedFolder_ = folder.value;
        return ERROR_SUCCESS;
    }

    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof(one));
    }

    void Run() {
        char buffer[4096];
        for (;;) {
            {
                // Held for the whole pass, so a fork never finds the watcher between its
                // allocations (a child would inherit the allocator's lock held).
                std::lock_guard<std::recursive_mutex> scanning(deliveryLock_);
                Rescan();
            }
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            while (::read(inotify_, buffer, sizeof(buffer)) > 0) {
            }
            uint64_t count;
            while (::read(wake_, &count, sizeof(count)) > 0) {
            }
        }
    }

    struct Delivery {
        uint64_t reg;
        WMIDPREQUESTCODE code;
        SessionInfo session;
    };

    void Rescan() {
        std::map<uint32_t, SessionInfo> active;
        for (const auto& s : ListSessions()) {
            if (s.active) {
                active[s.id] = s;
            }
        }
        std::vector<Delivery> deliveries;
        {
            std::lock_guard<std::mutex> guard(lock_);
            active_ = active;
            for (auto& [handle, reg] : regs_) {
                for (auto it = reg.enabled.begin(); it != reg.enabled.end();) {
                    if (active.count(it->first) == 0) {
                        deliveries.push_back({handle, WMI_DISABLE_EVENTS, it->second});
                        it = reg.enabled.erase(it);
                    } else {
                        ++it;
                    }
                }
                for (const auto& [id, s] : active) {
                    if (SameGuid(s.provider, reg.control) && reg.enabled.count(id) == 0) {
                        reg.enabled[id] = s;
                        deliveries.push_back({handle, WMI_ENABLE_EVENTS, s});
                    }
                }
            }
        }
        for (const auto& d : deliveries) {
            Deliver(d);
        }
    }

    void Deliver(const Delivery& d) {
        std::lock_guard<std::recursive_mutex> delivering(deliveryLock_);
        WMIDPREQUEST callback;
        void* context;
        GUID control;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = regs_.find(d.reg);
            if (it == regs_.end()) {
                return;  // unregistered meanwhile: no callback after UnregisterTraceGuids
            }
            callback = it->second.callback;
            context = it->second.context;
            control = it->second.control;
        }
        WNODE_HEADER node{};
        node.BufferSize = sizeof(node);
        node.HistoricalContext = SessionHandle(d.session.id);
        node.Guid = control;
        ULONG size = sizeof(node);
        try {
            callback(d.code, context, &size, &node);
        } catch (...) {
            // A provider's callback must not take the watcher down.
        }
    }

    static inline std::atomic<ProviderHub*> current_{nullptr};

    std::mutex lock_;
    // Held while the watcher scans and while a callback runs (taken before lock_); recursive, as
    // a callback may register.
    std::recursive_mutex deliveryLock_;
    std::map<uint64_t, Registration> regs_;
    std::map<uint32_t, SessionInfo> active_;
    uint64_t lastId_ = 0;
    bool watcherStarted_ = false;
    std::thread::id watcherThreadId_;
    int inotify_ = -1;
    int wake_ = -1;
    int watch_ = -1;
    std::string watchedFolder_;
};

}  // namespace
}  // namespace win32::etw

using win32::etw::ProviderHub;

WINBASEAPI ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext,
                                            LPCGUID ControlGuid, ULONG GuidCount,
                                            PTRACE_GUID_REGISTRATION TraceGuidReg,
                                            LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                            PTRACEHANDLE RegistrationHandle) {
    (void)MofImagePath;
    (void)MofResourceName;
    if (RequestAddress == nullptr || ControlGuid == nullptr || RegistrationHandle == nullptr ||
        (GuidCount > 0 && TraceGuidReg == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return win32::GuardError(
        [&]() -> DWORD {
            auto result =
                ProviderHub::Instance().Register(RequestAddress, RequestContext, *ControlGuid);
            if (!result.ok()) {
                return result.error;
            }
            *RegistrationHandle = result.value;
            for (ULONG i = 0; i < GuidCount; ++i) {
                TraceGuidReg[i].RegHandle =
                    reinterpret_cast<HANDLE>(static_cast<uintptr_t>(result.value));
            }
            return ERROR_SUCCESS;
        },
        zel::EscapeAsOutOfMemory);
}

WINBASEAPI ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
    // Whatever goes wrong here leaves the handle unknown to the hub.
    return win32::GuardError([&] { return ProviderHub::Instance().Unregister(RegistrationHandle); },
                             [](zel::Escape) { return DWORD(ERROR_INVALID_PARAMETER); });
}

WINBASEAPI TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer) {
    uint32_t id = 0;
    win32::etw::SessionInfo info;
    if (Buffer == nullptr ||
        !win32::etw::SessionIdFromHandle(static_cast<PWNODE_HEADER>(Buffer)->HistoricalContext,
                                         &id) ||
        !ProviderHub::Instance().ActiveSession(id, &info)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<TRACEHANDLE>(-1);
    }
    return win32::etw::SessionHandle(id);
}

namespace {

// The active session a handle names; sets the thread's last error either way.
bool EnabledSession(TRACEHANDLE handle, win32::etw::SessionInfo* info) {
    uint32_t id = 0;
    if (!win32::etw::SessionIdFromHandle(handle, &id) ||
        !ProviderHub::Instance().ActiveSession(id, info)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

}  // namespace

WINBASEAPI UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE SessionHandle) {
    win32::etw::SessionInfo info;
    return EnabledSession(SessionHandle, &info) ? info.level : 0;
}

WINBASEAPI ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE SessionHandle) {
    win32::etw::SessionInfo info;
    return EnabledSession(SessionHandle, &info) ? info.flags : 0;
}

WINBASEAPI ULONG WINAPI TraceEvent(TRACEHANDLE SessionHandle, PEVENT_TRACE_HEADER EventTrace) {
    if (EventTrace == nullptr || EventTrace->Size < sizeof(EVENT_TRACE_HEADER)) {
        return ERROR_INVALID_PARAMETER;
    }
    uint32_t id = 0;
    win32::etw::SessionInfo info;
    if (!win32::etw::SessionIdFromHandle(SessionHandle, &id)) {
        return ERROR_INVALID_HANDLE;
    }
    return win32::GuardError(
        [&]() -> DWORD {
            if (!ProviderHub::Instance().ActiveSession(id, &info)) {
                return ERROR_INVALID_HANDLE;
            }
            win32::etw::StoredEvent event;
            event.pid = static_cast<uint32_t>(::getpid());
            event.tid = static_cast<uint32_t>(::syscall(SYS_gettid));
            event.timeNs =
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
            const auto* base = reinterpret_cast<const uint8_t*>(EventTrace);
            event.header.assign(base, base + sizeof(EVENT_TRACE_HEADER));
            const size_t extra = EventTrace->Size - sizeof(EVENT_TRACE_HEADER);
            if ((EventTrace->Context.Flags & WNODE_FLAG_USE_MOF_PTR) != 0) {
                const auto* fields =
                    reinterpret_cast<const MOF_FIELD*>(base + sizeof(EVENT_TRACE_HEADER));
                for (size_t i = 0; i < extra / sizeof(MOF_FIELD); ++i) {
                    const auto* data =
                        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(fields[i].DataPtr));
                    if (data == nullptr && fields[i].Length != 0) {
                        return ERROR_INVALID_PARAMETER;
                    }
                    event.fields.emplace_back(data, data + fields[i].Length);
                }
            } else if (extra > 0) {
                event.fields.emplace_back(base + sizeof(EVENT_TRACE_HEADER),
                                          base + EventTrace->Size);
            }
            return win32::etw::AppendEvent(id, event);
        },
        zel::EscapeAsOutOfMemory);
}

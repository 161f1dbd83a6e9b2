#include "diagnostics/process/LoggerIdentity.h"

#include <atomic>
#include <mutex>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/ModuleImage.h"

namespace ETWLogging {
namespace internal {
namespace {

struct IdentityState {
    std::mutex lock;
    LoggerIdentity identity;
    bool frozen = false;

    IdentityState() {
        identity.logName = u"_no_group";
        identity.suffix = u"_no_host";
        identity.module = ThisImageModule();
    }
};

// Built on first use and kept while the image is loaded (a log call from another static
// object's destructor still finds it); ReleaseIdentity frees it when the image is unloaded.
std::atomic<IdentityState*> g_state{nullptr};

std::mutex& StateLock() {
    static std::mutex lock;  // trivially destructible: usable until the image is gone
    return lock;
}

IdentityState& State() {
    if (IdentityState* state = g_state.load(std::memory_order_acquire)) {
        return *state;
    }
    std::lock_guard<std::mutex> guard(StateLock());
    IdentityState* state = g_state.load(std::memory_order_relaxed);
    if (state == nullptr) {
        state = new IdentityState();
        g_state.store(state, std::memory_order_release);
    }
    return *state;
}

std::optional<std::u16string> Copy(LPCWSTR text) {
    return text != nullptr ? std::optional<std::u16string>(text) : std::nullopt;
}

}  // namespace

LoggerIdentity CurrentIdentity() {
    IdentityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.identity;
}

void FreezeIdentity() {
    IdentityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.frozen = true;
}

void ReleaseIdentity() {
    std::lock_guard<std::mutex> guard(StateLock());
    delete g_state.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace internal

void SetLoggerIdentity(LPCWSTR appCode, LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                       DWORD mechanismOverride) {
    try {
        internal::LoggerIdentity identity;
        identity.appCode = internal::Copy(appCode);
        identity.logName = internal::Copy(logName);
        identity.module = module != nullptr ? module : internal::ThisImageModule();
        identity.suffix = internal::Copy(suffix);
        identity.mechanismOverride = mechanismOverride;
        internal::IdentityState& state = internal::State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.frozen) {
            state.identity = std::move(identity);
        }
    } catch (...) {
        // Out of memory: the identity stays as it was.
    }
}

}  // namespace ETWLogging

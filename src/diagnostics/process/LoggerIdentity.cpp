#include "diagnostics/process/LoggerIdentity.h"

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

IdentityState& State() {
    static IdentityState* state = new IdentityState();  // used until the process ends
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

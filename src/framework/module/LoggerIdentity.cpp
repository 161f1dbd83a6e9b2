#include "framework/module/LoggerIdentity.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/process/CModuleLogger.h"
#include "zelmodule.h"

namespace Ostrand::internal {
namespace {

std::mutex& IdentityLock() {
    static std::mutex lock;
    return lock;
}

std::u16string& IdentityLogName() {
    static std::u16string name;
    return name;
}

std::atomic<bool> g_exiting{false};

void NoteProcessExit() {
    g_exiting = true;
}

}  // namespace

void setLoggerIdentity(LPCWSTR logName) noexcept {
    // No app code, no suffix, no override; a null module stands for this image.
    ETWLogging::SetLoggerIdentity(nullptr, logName, nullptr, nullptr, 0);
    try {
        std::lock_guard<std::mutex> guard(IdentityLock());
        IdentityLogName() = logName != nullptr ? logName : u"";
    } catch (...) {
    }
}

std::u16string getLoggerIdentityLogName() {
    std::lock_guard<std::mutex> guard(IdentityLock());
    return IdentityLogName();
}

void attachModuleLibrary(const void* addressInLibrary) noexcept {
    try {
        std::u16string name = win32::ModuleFileNameOfAddress(addressInLibrary);
        const size_t slash = name.find_last_of(u"/\\");
        if (slash != std::u16string::npos) {
            name.erase(0, slash + 1);
        }
        static constexpr std::u16string_view kSuffix = u".so";
        if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
            name.resize(name.size() - kSuffix.size());
        }
        if (!name.empty()) {
            setLoggerIdentity(name.c_str());
        }
    } catch (...) {
    }
}

void watchProcessExit() noexcept {
    // Registered for this image: it runs at exit before the image's destructor, and when the
    // image is unloaded only after it.
    std::atexit(&NoteProcessExit);
}

void detachModuleLibrary() noexcept {
    if (!g_exiting) {
        ETWLogging::CModuleLogger::ReleaseAtUnload();
    }
}

}  // namespace Ostrand::internal

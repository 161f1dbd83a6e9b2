/*
 * Builds the process logger's back end. The mechanism override or the registry value picks the
 * file logger, and otherwise an event-trace logger with its own reference count is built. Either
 * logger is initialised before it is handed out, is deleted if that fails, and leaves with one
 * reference taken.
 */
#include "diagnostics/process/CDefaultLogBuilder.h"

#include <atomic>

#include "diagnostics/etw/CETWLogging.h"
#include "diagnostics/filelog/CLogging.h"
#include "foundation/registry/CObfuscatedRegKey.h"

namespace ETWLogging {

namespace {

constexpr DWORD kFileMechanism = 1;

// The event logger as the builder hands it out: owned by its references, as the file logger is
// (an event logger of its own, on the stack, counts nothing).
class CountedETWLogging final : public CETWLogging {
public:
    LONG AddRef() override { return ++m_refs; }
    // The object deletes itself when the last reference goes. The count starts at zero, so the
    // builder's single AddRef makes it one.
    LONG Release() override {
        const LONG count = --m_refs;
        if (count == 0) {
            delete this;
        }
        return count;
    }

private:
    std::atomic<LONG> m_refs{0};
};

}  // namespace

bool CDefaultLogBuilder::ReadMechanism(DWORD& value) {
    Ambertide::CObfuscatedRegKey key;
    return key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Logging", KEY_READ) == ERROR_SUCCESS &&
           key.QueryDWORDValue(u"Logging Mechanism", value) == ERROR_SUCCESS;
}

bool CDefaultLogBuilder::Build(LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                               DWORD mechanismOverride, CLoggingIf** out, void* settings) {
    return BuildEx(nullptr, logName, module, suffix, mechanismOverride, out, settings);
}

bool CDefaultLogBuilder::BuildEx(LPCWSTR appCode, LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                                 DWORD mechanismOverride, CLoggingIf** out, void*) {
    if (out == nullptr || *out != nullptr || (logName != nullptr && logName[0] == u'\0') ||
        (suffix != nullptr && suffix[0] == u'\0')) {
        return false;
    }
    DWORD mechanism = 0;
    // The registry is read only when the override does not already pick the file log. A missing
    // key or value leaves the event logger chosen.
    const bool useFile = mechanismOverride == kFileMechanism ||
                         (ReadMechanism(mechanism) && mechanism == kFileMechanism);
    if (useFile) {
        auto* logger = new CLogging();
        // The new logger holds no reference yet, so one that fails to initialise is deleted
        // directly instead of released.
        if (logger->Initialize(logName, module, suffix, nullptr) != ERROR_SUCCESS) {
            delete logger;
            return false;
        }
        logger->AddRef();
        *out = logger;
        return true;
    }
    auto* logger = new CountedETWLogging();
    if (logger->InitializeEx(appCode, logName, module, suffix, nullptr) != ERROR_SUCCESS) {
        delete logger;
        return false;
    }
    logger->AddRef();
    *out = logger;
    return true;
}

}  // namespace ETWLogging

#include "diagnostics/process/CDefaultLogBuilder.h"

#include "diagnostics/etw/CETWLogging.h"
#include "diagnostics/filelog/CLogging.h"
#include "foundation/registry/CObfuscatedRegKey.h"

namespace ETWLogging {

constexpr DWORD kFileMechanism = 1;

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
    const bool useFile = mechanismOverride == kFileMechanism ||
                         (ReadMechanism(mechanism) && mechanism == kFileMechanism);
    if (useFile) {
        auto* logger = new CLogging();
        if (logger->Initialize(logName, module, suffix, nullptr) != ERROR_SUCCESS) {
            delete logger;
            return false;
        }
        logger->AddRef();
        *out = logger;
        return true;
    }
    auto* logger = new CETWLogging();
    if (logger->InitializeEx(appCode, logName, module, suffix, nullptr) != ERROR_SUCCESS) {
        delete logger;
        return false;
    }
    logger->AddRef();
    *out = logger;
    return true;
}

}  // namespace ETWLogging

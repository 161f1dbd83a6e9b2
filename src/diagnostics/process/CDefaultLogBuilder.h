// Chooses the process logger's back end: the file log when the identity forces it or the
// scrambled value "Logging Mechanism" under HKLM "SOFTWARE\Quillon\Logging" is 1, else the
// event trace provider of the app code.
#pragma once

#include "diagnostics/LoggerInterfaces.h"

namespace ETWLogging {

class CDefaultLogBuilder : public CLogBuilderIf_ex {
public:
    // Builds without app code.
    bool Build(LPCWSTR logName, HMODULE module, LPCWSTR suffix, DWORD mechanismOverride,
               CLoggingIf** out, void* settings) override;
    // False when *out is set already, a log name or suffix is given but empty, or the chosen
    // logger cannot be initialised. The logger handed out holds one reference.
    bool BuildEx(LPCWSTR appCode, LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                 DWORD mechanismOverride, CLoggingIf** out, void* settings) override;

    // The "Logging Mechanism" value; nothing when the key or a readable value is missing.
    static bool ReadMechanism(DWORD& value);
};

}  // namespace ETWLogging

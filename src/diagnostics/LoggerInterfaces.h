// The interfaces behind the process logger: a back end (the rotating file log or the event
// trace provider) and a builder that chooses one. Operations are declared in their designed
// order. Variable argument lists travel as checked formatter arguments, never as C varargs.
#pragma once

#include <span>
#include <string>

#include <windows.h>

#include "diagnostics/ETWLogging.h"
#include "foundation/text/WideFormat.h"

namespace ETWLogging {

using FormatArgs = std::span<const Ambertide::text::FormatArg>;

// The back ends' own results beside the Win32 error numbers.
constexpr DWORD kErrorAlreadyInitialized = 20001;
constexpr DWORD kErrorNotInitialized = 20002;

// A severity threshold as the back ends keep it: 0 counts as 1, anything above 6 as 6.
constexpr DWORD ClampSeverity(DWORD level) {
    return level == 0 ? 1 : level >= 7 ? 6 : level;
}

// The name the file log prints for a level; null for a level without a name.
inline const char16_t* LevelName(DWORD level) {
    switch (level) {
        case 1:
            return u"Normal";
        case 2:
            return u"Warning";
        case 3:
        case 6:
            return u"Information";
        case 4:
            return u"Error";
        case 5:
            return u"Critical";
        default:
            return nullptr;
    }
}

// Receives configuration changes (enable, level, flags) for a logger.
class LoggingConfigListenerIf {
public:
    virtual void OnConfigChange(bool enable, DWORD level, DWORD flags) = 0;
    virtual ~LoggingConfigListenerIf() = default;
};

class CLoggingIf {
public:
    virtual ~CLoggingIf() = default;
    virtual DWORD Initialize(LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                             LoggingConfigListenerIf* listener) = 0;
    virtual DWORD PrepareLog(DWORD level, LPCWSTR file, LPCWSTR function) = 0;
    virtual std::u16string& GetKeyName(std::u16string& out) = 0;
    virtual std::u16string& GetLogName(std::u16string& out) = 0;
    virtual DWORD Uninitialize() = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool IsEnabled() = 0;
    virtual void Log(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                     FormatArgs args) = 0;
    virtual DWORD Write(LPCWSTR file, LPCWSTR function, int line, DWORD level, LPCWSTR text) = 0;
    virtual bool IsLevelEnabled(DWORD level) = 0;
    virtual void SetMaxEntries(DWORD count) = 0;
    virtual DWORD GetMaxEntries() = 0;
    virtual void SetMaxSize(DWORD bytes) = 0;
    virtual DWORD GetMaxSize() = 0;
    virtual void SetSeverity(DWORD level) = 0;
    virtual DWORD GetSeverity() = 0;
    virtual LONG AddRef() = 0;
    virtual LONG Release() = 0;

    // One shared implementation for both back ends: format into a 4160-character buffer (at
    // most 4159 characters remain) and Write at the fixed level, without asking IsLevelEnabled.
    virtual void LogNormal(LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                           FormatArgs args) {
        LogFixed(LevelNormal, file, function, line, format, args);
    }
    virtual void LogError(LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                          FormatArgs args) {
        LogFixed(LevelError, file, function, line, format, args);
    }
    virtual void LogWarning(LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                            FormatArgs args) {
        LogFixed(LevelWarning, file, function, line, format, args);
    }
    virtual void LogCritical(LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                             FormatArgs args) {
        LogFixed(LevelCritical, file, function, line, format, args);
    }
    virtual void LogInformation(LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                                FormatArgs args) {
        LogFixed(LevelInformation, file, function, line, format, args);
    }

protected:
    static constexpr size_t kFixedBufferChars = 4160;

    void LogFixed(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                  FormatArgs args) {
        char16_t buffer[kFixedBufferChars];
        Ambertide::text::FormatToBuffer(buffer, kFixedBufferChars, format != nullptr ? format : u"",
                                        args);
        Write(file, function, line, level, buffer);
    }
};

class CLoggingIf_ex : public CLoggingIf {
public:
    virtual DWORD InitializeEx(LPCWSTR appCode, LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                               LoggingConfigListenerIf* listener) = 0;
    virtual DWORD WriteEx(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR text) = 0;
    virtual DWORD LogV(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                       FormatArgs args) = 0;
    virtual DWORD LogEx(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                        FormatArgs args) = 0;
    virtual bool IsSameSession(ULONG64 sessionHandle) = 0;
    virtual ULONG ControlCallback(DWORD requestCode, void* buffer) = 0;
    virtual void SetEventGuid() = 0;
    virtual std::u16string& GetModuleName(std::u16string& out, HMODULE module,
                                          bool stripExtension) = 0;
    virtual void BuildKeyName() = 0;
    virtual DWORD Unregister() = 0;
    virtual DWORD Stop() = 0;
    virtual DWORD MapLevel(DWORD level) = 0;
    // The event information record is the ETW back end's own type.
    virtual void FillEventInfo(LPCWSTR file, LPCWSTR function, int line, void* record) = 0;
};

// The settings object is an optional source of the "Logging Mechanism" value.
class CLogBuilderIf {
public:
    virtual bool Build(LPCWSTR logName, HMODULE module, LPCWSTR suffix, DWORD mechanismOverride,
                       CLoggingIf** out, void* settings) = 0;
    virtual ~CLogBuilderIf() = default;
};

class CLogBuilderIf_ex : public CLogBuilderIf {
public:
    virtual bool BuildEx(LPCWSTR appCode, LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                         DWORD mechanismOverride, CLoggingIf** out, void* settings) = 0;
};

}  // namespace ETWLogging

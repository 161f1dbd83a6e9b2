// The event trace back end of the process logger: registers the process as a classic (MOF)
// trace provider on its first log call and sends each accepted call as one event. The provider
// is the settings' provider GUID: with the built-in settings {E16CA450-55CC-11E0-B8AF-
// 0800200C9A66} (ZEL_TRACE_PROVIDER, which "tracelog start zel" enables). The events are of the
// class {CD1DAAD0-54CC-11E0-B8AF-0800200C9A66}, which is not a provider (a session for it
// receives nothing): the 80-byte header with two data fields, a packed record (ids, counted
// UTF-16 texts, line, message length) and the message in UTF-8. A trace session that enables the
// provider sets the threshold (1 takes every level, 4 errors and above); the registry's
// overrides follow. A line traced while the thread serves another user's request is written only
// within that user's share of the trace (ZelAdmitTraceLine), and the count of those not written
// comes in a warning of its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <evntrace.h>

#include "diagnostics/LoggerInterfaces.h"
#include "diagnostics/etw/ETWAppProperties.h"

namespace ETWLogging {

// What FillEventInfo gathers for one event.
struct EventInfo {
    DWORD processId = 0;
    DWORD threadId = 0;
    std::u16string_view file;
    std::u16string_view function;
    int line = 0;
    std::u16string_view logName;
    std::u16string_view processImage;
    std::u16string_view moduleVersion;
    std::u16string_view moduleFolder;
};

class CETWLogging : public CLoggingIf_ex {
public:
    static constexpr size_t kTextBuffer = 2080;

    CETWLogging();
    ~CETWLogging() override;
    CETWLogging(const CETWLogging&) = delete;
    CETWLogging& operator=(const CETWLogging&) = delete;

    DWORD Initialize(LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                     LoggingConfigListenerIf* listener) override;
    DWORD PrepareLog(DWORD level, LPCWSTR file, LPCWSTR function) override;
    std::u16string& GetKeyName(std::u16string& out) override;
    std::u16string& GetLogName(std::u16string& out) override;
    DWORD Uninitialize() override;
    void SetEnabled(bool enabled) override;
    bool IsEnabled() override;
    void Log(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
             FormatArgs args) override;
    DWORD Write(LPCWSTR file, LPCWSTR function, int line, DWORD level, LPCWSTR text) override;
    bool IsLevelEnabled(DWORD level) override;
    void SetMaxEntries(DWORD count) override;
    DWORD GetMaxEntries() override;
    void SetMaxSize(DWORD bytes) override;
    DWORD GetMaxSize() override;
    void SetSeverity(DWORD level) override;
    DWORD GetSeverity() override;
    LONG AddRef() override;
    LONG Release() override;

    // Takes ownership of `listener`; without one it makes its own.
    DWORD InitializeEx(LPCWSTR appCode, LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                       LoggingConfigListenerIf* listener) override;
    DWORD WriteEx(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR text) override;
    DWORD LogV(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
               FormatArgs args) override;
    DWORD LogEx(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                FormatArgs args) override;
    bool IsSameSession(ULONG64 sessionHandle) override;
    ULONG ControlCallback(DWORD requestCode, void* buffer) override;
    void SetEventGuid() override;
    std::u16string& GetModuleName(std::u16string& out, HMODULE module,
                                  bool stripExtension) override;
    void BuildKeyName() override;
    DWORD Unregister() override;
    DWORD Stop() override;
    DWORD MapLevel(DWORD level) override;
    void FillEventInfo(LPCWSTR file, LPCWSTR function, int line, void* record) override;

    // The provider's control callback: forwards to ControlCallback of the logger in `context`.
    static ULONG WINAPI ControlCallbackEntry(WMIDPREQUESTCODE requestCode, PVOID context,
                                             ULONG* bufferSize, PVOID buffer);

    const internal::ETWAppProperties& Settings() const { return m_settings; }
    ULONG64 SessionHandle() const { return m_session; }
    bool IsRegistered() const { return m_registered; }

private:
    // Formats one line and sends it to the session.
    void Send(TRACEHANDLE session, DWORD level, LPCWSTR file, LPCWSTR function, int line,
              LPCWSTR format, FormatArgs args);

    std::atomic<bool> m_registered{false};
    std::mutex m_registration;
    DWORD m_processId = 0;
    GUID m_eventGuid{};
    std::unique_ptr<LoggingConfigListenerIf> m_listener;
    std::atomic<DWORD> m_enabled{1};
    std::atomic<DWORD> m_severity{3};
    std::u16string m_logName;
    std::u16string m_suffix;
    std::u16string m_processImage;
    std::u16string m_moduleBaseName;
    std::u16string m_keyName;
    std::u16string m_moduleFolder;
    std::u16string m_moduleVersion;
    std::atomic<ULONG64> m_session{0};
    TRACEHANDLE m_registrationHandle = 0;
    internal::ETWAppProperties m_settings;
};

}  // namespace ETWLogging

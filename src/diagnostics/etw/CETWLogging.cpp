/*
 * Sends log calls as classic trace events once a trace session has enabled the provider.
 * InitializeEx loads the settings, names the process image and module, and sets up a configuration
 * listener. The first PrepareLog registers the provider; after that, the control callback records
 * the enabling session and has the listener set the enabled flag and severity. Log and LogV drop a
 * line unless logging is on, its level passes the threshold and a session is held; otherwise Send
 * formats it, encodes it in UTF-8 and writes one event made of a packed record and the message.
 * The flag, severity and session are atomics read without a lock, while registration is guarded by
 * a mutex.
 */
#include "diagnostics/etw/CETWLogging.h"

#include <cstring>
#include <string_view>
#include <vector>

#include <zeltext.h>
#include <zeltrace.h>

#include "diagnostics/ModuleImage.h"
#include "diagnostics/etw/CETWConfigurationListener.h"
#include "diagnostics/etw/ModuleInfo.h"

namespace ETWLogging {
namespace {

// Returned from ControlCallbackEntry when ControlCallback throws, so no exception leaves the
// callback.
constexpr DWORD kUnhandledException = ERROR_UNHANDLED_EXCEPTION;
constexpr GUID kEventClass = {
    0xCD1DAAD0, 0x54CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

// The header followed directly by its two data fields. With WNODE_FLAG_USE_MOF_PTR set, each field
// holds a pointer and a length rather than the data itself.
struct TraceEventWithFields {
    EVENT_TRACE_HEADER header;
    MOF_FIELD fields[2];
};
// The 48-byte header plus two 16-byte MOF_FIELDs; header.Size is set from this size.
static_assert(sizeof(TraceEventWithFields) == 80);

// UTF-8 of a UTF-16 text into `out` when it fits (an unpaired surrogate becomes U+FFFD);
// returns the byte count needed either way.
size_t EncodeUtf8(const char16_t* text, size_t length, char* out, size_t capacity) {
    // Every byte is counted even past capacity, so a call with a too-small buffer still yields the
    // size needed for a second call. For example, 2080 characters of three bytes each need 6240
    // bytes.
    size_t size = 0;
    const auto put = [&](unsigned byte) {
        if (size < capacity) {
            out[size] = static_cast<char>(byte);
        }
        ++size;
    };
    const std::u16string_view view(text, length);
    for (size_t i = 0; i < length;) {
        char32_t c = zel::text::NextUtf16(view, i);
        // Only an unpaired surrogate can come back as a surrogate here; a valid pair arrives as
        // one code point.
        if (zel::text::IsSurrogate(c)) {
            c = zel::text::kReplacementCharacter;
        }
        char bytes[4];
        const size_t count = zel::text::EncodeUtf8(c, bytes);
        for (size_t k = 0; k < count; ++k) {
            put(static_cast<unsigned char>(bytes[k]));
        }
    }
    return size;
}

// The packed record of the first data field, built inline and moved to the heap only when it
// outgrows 256 bytes.
class RecordBuffer {
public:
    void Append(const void* data, size_t size) {
        if (size_ + size > capacity_) {
            Grow(size_ + size);
        }
        std::memcpy(Data() + size_, data, size);
        size_ += size;
    }
    template <typename T>
    void Put(T value) {
        Append(&value, sizeof value);
    }
    // A 16-bit character count and the characters, without terminator.
    void PutText(std::u16string_view text) {
        // Texts longer than 65535 units are cut to 65535, so the count always matches the
        // characters that follow it.
        const uint16_t count = static_cast<uint16_t>(text.size() > 0xFFFF ? 0xFFFF : text.size());
        Put(count);
        Append(text.data(), count * sizeof(char16_t));
    }
    // An empty heap_ means the data still lives in inline_. Grow always leaves heap_ non-empty, so
    // once it is used the data stays there.
    const uint8_t* Data() const { return heap_.empty() ? inline_ : heap_.data(); }
    uint8_t* Data() { return heap_.empty() ? inline_ : heap_.data(); }
    size_t Size() const { return size_; }

private:
    void Grow(size_t needed) {
        // Grows by half the capacity or to the size needed, whichever is larger. From 256 bytes, a
        // need of 300 gives 384 and a need of 1000 gives 1000.
        const size_t larger = capacity_ + capacity_ / 2;
        const size_t capacity = larger > needed ? larger : needed;
        std::vector<uint8_t> grown(capacity);
        std::memcpy(grown.data(), Data(), size_);
        heap_ = std::move(grown);
        capacity_ = capacity;
    }

    uint8_t inline_[256];
    std::vector<uint8_t> heap_;
    size_t size_ = 0;
    size_t capacity_ = sizeof inline_;
};

}  // namespace

CETWLogging::CETWLogging() = default;

// Unregister returns at once when no handle is held, so calling it after Stop costs nothing.
CETWLogging::~CETWLogging() {
    if (m_registered) {
        Stop();
    }
    Unregister();
}

ULONG WINAPI CETWLogging::ControlCallbackEntry(WMIDPREQUESTCODE requestCode, PVOID context, ULONG*,
                                               PVOID buffer) {
    // The context is the pointer PrepareLog registered; without it there is no logger to forward
    // to.
    if (context == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        return static_cast<CETWLogging*>(context)->ControlCallback(requestCode, buffer);
    } catch (...) {
        return kUnhandledException;
    }
}

DWORD CETWLogging::Initialize(LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                              LoggingConfigListenerIf* listener) {
    return InitializeEx(nullptr, logName, module, suffix, listener);
}

DWORD CETWLogging::InitializeEx(LPCWSTR appCode, LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                                LoggingConfigListenerIf* listener) {
    // Held from the start, so a given listener is destroyed on any early return below and is kept
    // only on success.
    std::unique_ptr<LoggingConfigListenerIf> given(listener);
    if (m_registered) {
        return kErrorAlreadyInitialized;
    }
    // An empty log name or suffix is refused, while a null one stands for empty.
    if (logName != nullptr && logName[0] == u'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    m_logName = logName != nullptr ? logName : u"";
    if (suffix != nullptr && suffix[0] == u'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    m_suffix = suffix != nullptr ? suffix : u"";
    // A null appCode, as Initialize passes, makes Load use its default app code.
    if (!m_settings.Load(appCode)) {
        return ERROR_INVALID_PARAMETER;
    }
    // The process image name keeps its extension and uses a null module. The module base name
    // comes from the given module with its extension stripped.
    GetModuleName(m_processImage, nullptr, false);
    GetModuleName(m_moduleBaseName, module, true);
    // Needs m_logName and m_moduleBaseName, which are set above.
    BuildKeyName();
    m_listener.reset();
    if (given) {
        m_listener = std::move(given);
    } else {
        // Built after Load so the listener's copy of the settings holds the loaded provider key.
        // Only this own listener is attached here; a given listener is used as it comes.
        auto own = std::make_unique<CETWConfigurationListener>(m_settings);
        own->Attach(this);
        m_listener = std::move(own);
    }
    // Applies the start level and the registry's overrides before any session exists, so the first
    // lines already follow them.
    m_listener->OnConfigChange(true, LevelInformation, 0);
    m_processId = GetCurrentProcessId();
    const internal::ModuleInfo& info = internal::ThisModuleInfo();
    m_moduleFolder = info.folder;
    m_moduleVersion = info.version;
    SetEventGuid();
    return ERROR_SUCCESS;
}

DWORD CETWLogging::PrepareLog(DWORD, LPCWSTR, LPCWSTR) {
    if (m_registered) {
        return ERROR_SUCCESS;
    }
    // Checked again under the lock, because another thread may have registered between the
    // unlocked check and here.
    std::lock_guard<std::mutex> guard(m_registration);
    if (m_registered) {
        return ERROR_SUCCESS;
    }
    // The single event class is m_eventGuid, which InitializeEx sets; before that it is an
    // all-zero GUID.
    TRACE_GUID_REGISTRATION classes[1] = {{&m_eventGuid, nullptr}};
    TRACEHANDLE handle = 0;
    const ULONG result = RegisterTraceGuidsW(ControlCallbackEntry, this, &m_settings.providerGuid,
                                             1, classes, nullptr, nullptr, &handle);
    if (m_registrationHandle != 0) {
        UnregisterTraceGuids(m_registrationHandle);
    }
    m_registrationHandle = result == ERROR_SUCCESS ? handle : 0;
    // Set whatever the result: a failed registration is reported once and not tried again.
    m_registered = true;
    return result;
}

std::u16string& CETWLogging::GetKeyName(std::u16string& out) {
    out = m_keyName;
    return out;
}

std::u16string& CETWLogging::GetLogName(std::u16string& out) {
    out = m_logName;
    return out;
}

DWORD CETWLogging::Uninitialize() {
    if (m_registered) {
        const DWORD result = Stop();
        if (result != ERROR_SUCCESS) {
            return result;
        }
    }
    // After a failed registration no handle is held, so Unregister leaves m_registered set.
    // Clearing it here lets the next PrepareLog try again.
    m_registered = false;
    return ERROR_SUCCESS;
}

void CETWLogging::SetEnabled(bool enabled) {
    m_enabled = enabled ? 1 : 0;
}

bool CETWLogging::IsEnabled() {
    return m_enabled != 0;
}

void CETWLogging::Log(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                      FormatArgs args) {
    // The session test keeps the text from being formatted when no session would take it.
    if (IsEnabled() && IsLevelEnabled(level) && m_session.load() != 0 && format != nullptr &&
        format[0] != u'\0') {
        // The formatted text goes through WriteEx, which passes it on as a single %s argument.
        const std::u16string text = Ambertide::text::FormatArgs(format, args);
        WriteEx(level, file, function, line, text.c_str());
    }
}

// The result of WriteEx is not reported; this always returns ERROR_SUCCESS.
DWORD CETWLogging::Write(LPCWSTR file, LPCWSTR function, int line, DWORD level, LPCWSTR text) {
    WriteEx(level, file, function, line, text);
    return ERROR_SUCCESS;
}

bool CETWLogging::IsLevelEnabled(DWORD level) {
    // Severity is a floor. With a threshold of 3, levels 3 and above pass, and LevelInformation
    // passes at any threshold.
    return level >= m_severity.load() || level == LevelInformation;
}

// Entry and size limits have no effect here: the setters do nothing and the getters report 0.
void CETWLogging::SetMaxEntries(DWORD) {}

DWORD CETWLogging::GetMaxEntries() {
    return 0;
}

void CETWLogging::SetMaxSize(DWORD) {}

DWORD CETWLogging::GetMaxSize() {
    return 0;
}

void CETWLogging::SetSeverity(DWORD level) {
    m_severity = ClampSeverity(level);
}

DWORD CETWLogging::GetSeverity() {
    return m_severity;
}

// No reference counting is done; both calls return 0 and the owner manages the object's lifetime.
LONG CETWLogging::AddRef() {
    return 0;
}

LONG CETWLogging::Release() {
    return 0;
}

DWORD CETWLogging::WriteEx(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR text) {
    const auto arg = Ambertide::text::MakeFormatArg(text);
    // Because the text is passed as a %s argument, a '%' inside it is printed rather than read as
    // a format.
    return LogEx(level, file, function, line, u"%s", FormatArgs(&arg, 1));
}

DWORD CETWLogging::LogEx(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                         FormatArgs args) {
    return LogV(level, file, function, line, format, args);
}

DWORD CETWLogging::LogV(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                        FormatArgs args) {
    if (format == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsEnabled() || !IsLevelEnabled(level)) {
        return ERROR_SUCCESS;
    }
    // Without a session the event would be dropped: the text is not even formatted then.
    const TRACEHANDLE session = m_session.load();
    if (session == 0) {
        return ERROR_SUCCESS;
    }
    // A line traced while serving another user's request is charged to that user's share of
    // the trace; past it, the line is not formatted either. The count of lines not written
    // comes in a line of its own, which is not charged.
    DWORD user = 0;
    ULONG64 notWritten = 0;
    const bool admitted = ZelAdmitTraceLine(&user, &notWritten) != FALSE;
    // The count is sent only when warnings pass the threshold, and it goes out before the line
    // itself.
    if (notWritten != 0 && IsLevelEnabled(LevelWarning)) {
        const Ambertide::text::FormatArg counts[] = {Ambertide::text::MakeFormatArg(notWritten),
                                                     Ambertide::text::MakeFormatArg(user)};
        Send(session, LevelWarning, file, function, line,
             u"%I64u trace lines of uid %lu's requests were not written", FormatArgs(counts, 2));
    }
    if (!admitted) {
        return ERROR_SUCCESS;
    }
    Send(session, level, file, function, line, format, args);
    return ERROR_SUCCESS;
}

void CETWLogging::Send(TRACEHANDLE session, DWORD level, LPCWSTR file, LPCWSTR function, int line,
                       LPCWSTR format, FormatArgs args) {
    // FormatToBuffer reports a negative count when the text does not fit into the kTextBuffer
    // units.
    char16_t text[kTextBuffer];
    const int written = Ambertide::text::FormatToBuffer(text, kTextBuffer, format, args);
    // A cut text is sent as the whole buffer, its terminating zero included.
    const size_t chars = written < 0 ? kTextBuffer : static_cast<size_t>(written);

    // Two bytes per UTF-16 unit covers most texts. Text with many three-byte characters can need
    // more, and then a second pass fills a heap buffer of the exact size.
    char inlineUtf8[kTextBuffer * 2];
    std::vector<char> heapUtf8;
    char* utf8 = inlineUtf8;
    size_t bytes = EncodeUtf8(text, chars, inlineUtf8, sizeof inlineUtf8);
    if (bytes > sizeof inlineUtf8) {
        heapUtf8.resize(bytes);
        utf8 = heapUtf8.data();
        bytes = EncodeUtf8(text, chars, utf8, bytes);
    }

    EventInfo info;
    FillEventInfo(file, function, line, &info);
    RecordBuffer record;
    // The field order is the record layout a consumer decodes: ids, image, file, function, line,
    // folder, version, log name, then the UTF-8 length.
    record.Put<uint32_t>(info.processId);
    record.Put<uint32_t>(info.threadId);
    record.PutText(info.processImage);
    record.PutText(info.file);
    record.PutText(info.function);
    record.Put<int32_t>(info.line);
    record.PutText(info.moduleFolder);
    record.PutText(info.moduleVersion);
    record.PutText(info.logName);
    // The message's full encoded length, equal to the second field's Length.
    record.Put<uint64_t>(bytes);

    TraceEventWithFields event{};
    event.header.Size = sizeof event;
    event.header.Class.Type = 1;
    const DWORD mapped = MapLevel(level);
    // Levels outside 1 to 5 go out as 3. Level 6 first becomes LevelInformation through MapLevel,
    // while 0 or 9 become 3.
    event.header.Class.Level = static_cast<UCHAR>(mapped >= 1 && mapped <= 5 ? mapped : 3);
    event.header.Class.Version = 2;
    event.header.Guid = m_eventGuid;
    event.header.Context.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
    event.fields[0].DataPtr = reinterpret_cast<uintptr_t>(record.Data());
    event.fields[0].Length = static_cast<ULONG>(record.Size());
    event.fields[1].DataPtr = reinterpret_cast<uintptr_t>(utf8);
    event.fields[1].Length = static_cast<ULONG>(bytes);
    TraceEvent(session, &event.header);
}

bool CETWLogging::IsSameSession(ULONG64 sessionHandle) {
    return sessionHandle == m_session.load();
}

ULONG CETWLogging::ControlCallback(DWORD requestCode, void* buffer) {
    if (requestCode == WMI_ENABLE_EVENTS) {
        SetLastError(ERROR_SUCCESS);
        // The last error is cleared first so that GetLastError below reports this call's failure
        // and not an older one.
        const TRACEHANDLE session = GetTraceLoggerHandle(buffer);
        if (session == static_cast<TRACEHANDLE>(-1)) {
            return GetLastError();
        }
        const ULONG64 held = m_session.load();
        // Only one session is served at a time; another session's enable request is accepted but
        // ignored.
        if (held != 0 && held != session) {
            return ERROR_SUCCESS;  // another session has the provider
        }
        if (m_listener) {
            // A level of 0 is treated as a failed query.
            const UCHAR level = GetTraceEnableLevel(session);
            if (level == 0) {
                return GetLastError();
            }
            const ULONG flags = GetTraceEnableFlags(session);
            m_listener->OnConfigChange(true, level, flags);
            // The session is published after the listener has applied the level and overrides, so
            // Log sees the new threshold as soon as it sees the session.
            m_session = session;
        } else {
            m_session = session;
        }
        return ERROR_SUCCESS;
    }
    if (requestCode == WMI_DISABLE_EVENTS) {
        // Only the session that enabled the provider may switch it off; the session is gone by
        // now, so its handle is taken from the request itself.
        const ULONG64 session =
            buffer != nullptr ? static_cast<PWNODE_HEADER>(buffer)->HistoricalContext : 0;
        if (session == 0 || !IsSameSession(session)) {
            return ERROR_SUCCESS;
        }
        if (m_listener) {
            // Turns logging off and keeps the current severity. The registry overrides may switch
            // it on again, but with m_session at zero no line is sent.
            m_listener->OnConfigChange(false, m_severity.load(), 0);
        }
        m_session = 0;
        return ERROR_SUCCESS;
    }
    // Any request other than enable or disable is refused.
    return ERROR_INVALID_PARAMETER;
}

void CETWLogging::SetEventGuid() {
    m_eventGuid = kEventClass;
}

std::u16string& CETWLogging::GetModuleName(std::u16string& out, HMODULE module,
                                           bool stripExtension) {
    std::u16string folder;
    std::u16string name;
    out.clear();
    // out is cleared first, so an image path that cannot be split leaves it empty.
    if (internal::SplitFileName(internal::ModuleImagePath(module), folder, name)) {
        out = stripExtension ? internal::StripExtension(name) : name;
    }
    return out;
}

void CETWLogging::BuildKeyName() {
    // For example, log name "App" with module "core" gives "App\core", and with no module name it
    // gives just "App".
    m_keyName = m_logName;
    if (!m_moduleBaseName.empty()) {
        m_keyName += u"\\" + m_moduleBaseName;
    }
}

DWORD CETWLogging::Unregister() {
    std::lock_guard<std::mutex> guard(m_registration);
    if (m_registrationHandle == 0) {
        return ERROR_SUCCESS;
    }
    const DWORD result = UnregisterTraceGuids(m_registrationHandle);
    m_registrationHandle = 0;
    // Clears m_registered so that the next PrepareLog registers again.
    m_registered = false;
    return result;
}

DWORD CETWLogging::Stop() {
    // Logging is switched off before the handle is released, so later log calls return at the
    // enabled check.
    SetEnabled(false);
    return Unregister();
}

DWORD CETWLogging::MapLevel(DWORD level) {
    // Only level 6 is remapped. Every other value passes through, and Send clamps it to 1 to 5.
    return level == 6 ? LevelInformation : level;
}

void CETWLogging::FillEventInfo(LPCWSTR file, LPCWSTR function, int line, void* record) {
    auto* info = static_cast<EventInfo*>(record);
    info->processId = m_processId;
    info->threadId = GetCurrentThreadId();
    // Null file or function become empty views. The views point into the caller's strings and into
    // this object's members, so the info must not outlive the call or the object.
    info->file = file != nullptr ? file : u"";
    info->function = function != nullptr ? function : u"";
    info->line = line;
    info->logName = m_logName;
    info->processImage = m_processImage;
    info->moduleVersion = m_moduleVersion;
    // moduleFolder is filled only when the caller left it empty.
    if (info->moduleFolder.empty()) {
        info->moduleFolder = m_moduleFolder;
    }
}

}  // namespace ETWLogging

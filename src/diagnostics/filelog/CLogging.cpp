/*
 * Writes a program's log lines to rotating UTF-16 files below the ProgramData folder. Initialize
 * works out the log folder: root's under the shared logs base, a user's inside that user's own
 * folder, or none, which switches the log off. It also reads the settings from the log's own
 * log.ini and the shared one. Each Write takes m_writer, makes the folder on first use, formats
 * the line, and opens the current file by the index stored in the log's log.ini, moving to the
 * next file when one is full. It then appends the line and closes the file again. Uninitialize and
 * the destructor return every member to its defaults.
 */
#include "diagnostics/filelog/CLogging.h"

#include <cstring>

#include <knownfolders.h>
#include <shlobj.h>
#include <zelprotect.h>

#include "diagnostics/ModuleImage.h"
#include "diagnostics/filelog/LogLine.h"
#include "foundation/FileSystemFunctions.h"
#include "foundation/ini/CObfuscatedIniReader.h"
#include "foundation/text/WideFormat.h"

namespace ETWLogging {
namespace {

// Initialize, Uninitialize and Write each wait at most this long for m_writer and otherwise give
// ERROR_TIMEOUT without doing anything.
constexpr auto kWriterWait = std::chrono::milliseconds(7000);
constexpr char16_t kSection[] = u"Config";
constexpr char16_t kLastLogIdx[] = u"LastLogIdx";
constexpr DWORD kFolderCapacity = 1024;
constexpr DWORD kMinSize = 0x40000;
constexpr DWORD kMaxSize = 0xA00000;
constexpr DWORD kMinEntries = 2;
constexpr DWORD kMaxEntries = 100;
// Severity set by SwitchOff. A level must reach it to pass IsLevelEnabled or Log, far above the 0
// to 6 range the Severity setting accepts.
constexpr DWORD kSwitchedOff = 10000;
// Below the logs' folder: the folder in which each user who runs a program keeps its own.
constexpr char16_t kUsersFolder[] = u"Users";

// Clamp(1, 2, 100) gives 2, Clamp(500, 2, 100) gives 100, and a value inside the range is returned
// as is.
DWORD Clamp(DWORD value, DWORD low, DWORD high) {
    return value < low ? low : value > high ? high : value;
}

}  // namespace

// A null clock means the system clock. The clock only stamps the time of each line in Write.
CLogging::CLogging(std::shared_ptr<Ambertide::Clock> clock)
    : m_clock(clock ? std::move(clock) : Ambertide::SystemClock()) {}

CLogging::~CLogging() {
    ResetLocked();
    CloseLogFile();
}

// The listener argument is ignored. A second call while initialised gives
// kErrorAlreadyInitialized. A failing InitializeLocked resets every member, so Initialize can be
// called again.
DWORD CLogging::Initialize(LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                           LoggingConfigListenerIf*) {
    std::unique_lock<std::timed_mutex> lock(m_writer, kWriterWait);
    if (!lock.owns_lock()) {
        return ERROR_TIMEOUT;
    }
    if (m_initialized) {
        return kErrorAlreadyInitialized;
    }
    const DWORD result = InitializeLocked(logName, module, suffix);
    if (result != ERROR_SUCCESS) {
        ResetLocked();
    }
    return result;
}

DWORD CLogging::InitializeLocked(LPCWSTR logName, HMODULE module, LPCWSTR suffix) {
    // Null means the argument is not used; an empty string is rejected rather than treated as
    // absent.
    if ((logName != nullptr && logName[0] == u'\0') || (suffix != nullptr && suffix[0] == u'\0')) {
        return ERROR_INVALID_PARAMETER;
    }
    if (logName != nullptr) {
        m_logName = logName;
    }
    std::u16string folder;
    // The process image's file name is kept for the lines and its stem becomes the base name. When
    // a module is given and its path splits, the module's stem wins and the process name is
    // cleared. The folder part is discarded in both cases.
    if (!internal::SplitFileName(internal::ModuleImagePath(nullptr), folder, m_processImage)) {
        return ERROR_OUTOFMEMORY;
    }
    m_baseName = internal::StripExtension(m_processImage);
    std::u16string moduleName;
    if (module != nullptr &&
        internal::SplitFileName(internal::ModuleImagePath(module), folder, moduleName)) {
        m_processImage.clear();
        m_baseName = internal::StripExtension(moduleName);
    }
    if (suffix != nullptr) {
        m_suffix = suffix;
    }
    char16_t programData[kFolderCapacity] = {};
    // A ProgramData path that does not fit kFolderCapacity gives ERROR_FILE_EXISTS here, which
    // fails initialisation.
    const DWORD folderResult = GetBaseFolder(programData, kFolderCapacity);
    if (folderResult != ERROR_SUCCESS) {
        return folderResult;
    }
    if (m_baseName.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    // The shared log.ini and the users' folder sit directly under this base. A log folder goes
    // below it for root, or below the user's own folder otherwise.
    const std::u16string base = std::u16string(programData) + u"\\Quillon\\" + u"QNLOGS" + u"\\";
    m_sharedIni = base + u"log.ini";
    m_usersFolder = base + kUsersFolder;
    // A log holds the requests its program served, other users' among them: root's programs
    // log where only root reads, and a program run by a user logs in that user's own folder,
    // which nobody else may enter. Without one the log is off.
    std::u16string own = base;
    // For root, `own` stays the base. A log (or base) name equal to the users' folder's name would
    // make root's log folder that folder itself, so the log is switched off.
    if (IsUserAnAdmin()) {
        // Root never logs into the users' folder, where a user could have made the folder first.
        if ((m_logName ? *m_logName : m_baseName) == kUsersFolder) {
            SwitchOff();
        }
    } else {
        PWSTR folder = nullptr;
        // The user's own folder is looked up below the users' folder. Its string is freed with
        // CoTaskMemFree whether or not the call succeeded. A failure switches the log off, but
        // initialisation still succeeds.
        const HRESULT found = ZelGetOwnUserFolder(m_usersFolder.c_str(), &folder);
        if (SUCCEEDED(found) && folder != nullptr) {
            own = std::u16string(folder) + u"\\";
        } else {
            SwitchOff();
        }
        CoTaskMemFree(folder);
    }
    // For example, log name "Svc" and base name "runner" give own\Svc\runner; without a log name,
    // own\runner.
    m_logFolder = m_logName ? own + *m_logName + u"\\" + m_baseName : own + m_baseName;
    m_logIni = m_logFolder + u"\\log.ini";
    // Settings are not read once the log is switched off, so the switched-off severity and Enable
    // stay in force.
    if (m_folderCheck != FolderCheck::Failed) {
        ReadSettings();
    }
    m_processId = GetCurrentProcessId();
    m_initialized = true;
    return ERROR_SUCCESS;
}

// When neither settings file exists, every member keeps its current value. Otherwise each key is
// looked up in the log's own file first and then in the shared file.
void CLogging::ReadSettings() {
    if (!Ambertide::IsFile(m_logIni.c_str()) && !Ambertide::IsFile(m_sharedIni.c_str())) {
        return;
    }
    Ambertide::CObfuscatedIniReader own;
    Ambertide::CObfuscatedIniReader shared;
    own.Load(m_logIni.c_str());
    shared.Load(m_sharedIni.c_str());

    struct Setting {
        const char16_t* key;
        int defaultValue;
        int low;
        int high;
        bool ranged;
    };
    // Enable and Options are not ranged, so any integer stored is taken.
    const Setting settings[] = {
        {u"Enable", 1, 0, 0, false},
        {u"MaxSize", static_cast<int>(kDefaultMaxSize), static_cast<int>(kMinSize),
         static_cast<int>(kMaxSize), true},
        {u"MaxEntries", static_cast<int>(kDefaultMaxEntries), static_cast<int>(kMinEntries),
         static_cast<int>(kMaxEntries), true},
        {u"Severity", static_cast<int>(kDefaultSeverity), 0, 6, true},
        {u"Options", static_cast<int>(kDefaultOptions), 0, 0, false},
    };
    for (const Setting& s : settings) {
        // For example, MaxEntries 150 is out of the 2 to 100 range, while Options 150 passes
        // because Options is not ranged.
        const auto inRange = [&s](int v) { return !s.ranged || (v >= s.low && v <= s.high); };
        std::optional<int> taken;
        bool searchEnds = false;
        int value = 0;
        // An in-range value in the own file wins. An out-of-range one is rewritten to the default,
        // and if that write succeeds the search moves on to the shared file.
        if (own.GetInt(kSection, s.key, value)) {
            if (inRange(value)) {
                taken = value;
                searchEnds = true;
            } else if (!own.SetInt(kSection, s.key, s.defaultValue)) {
                searchEnds = true;  // the repair failed: the current value stays
            }
        }
        if (!searchEnds) {
            // In the shared file, a missing key gives the default, and an in-range value is taken.
            // An out-of-range value is rewritten to the default, which is taken only when that
            // write succeeds; otherwise the member keeps its value.
            if (!shared.GetInt(kSection, s.key, value)) {
                taken = s.defaultValue;
            } else if (inRange(value)) {
                taken = value;
            } else if (shared.SetInt(kSection, s.key, s.defaultValue)) {
                taken = s.defaultValue;
            }
        }
        if (!taken) {
            continue;
        }
        const DWORD v = static_cast<DWORD>(*taken);
        // The setting is recognised by comparing pointers to the table's own key strings, so this
        // chain must follow the table's order. MaxSize and MaxEntries are clamped once more by
        // their setters.
        if (s.key == settings[0].key) {
            m_enabled = v != 0;
        } else if (s.key == settings[1].key) {
            SetMaxSize(v);
        } else if (s.key == settings[2].key) {
            SetMaxEntries(v);
        } else if (s.key == settings[3].key) {
            m_severity = v;
        } else {
            m_options = v;
        }
    }
}

// Returns every member to its constructed defaults and closes any open file. The folder check is
// armed again and the reference count drops to zero.
void CLogging::ResetLocked() {
    m_logName.reset();
    m_suffix.reset();
    m_baseName.clear();
    m_processImage.clear();
    m_logFolder.clear();
    m_logIni.clear();
    m_sharedIni.clear();
    m_usersFolder.clear();
    CloseLogFile();
    m_maxSize = kDefaultMaxSize;
    m_maxEntries = kDefaultMaxEntries;
    m_severity = kDefaultSeverity;
    m_options = kDefaultOptions;
    m_enabled = true;
    m_folderCheck = FolderCheck::Armed;
    m_refs = 0;
    m_processId = 0;
    m_initialized = false;
}

// Gives kErrorNotInitialized when Initialize has not succeeded since the last reset.
DWORD CLogging::Uninitialize() {
    std::unique_lock<std::timed_mutex> lock(m_writer, kWriterWait);
    if (!lock.owns_lock()) {
        return ERROR_TIMEOUT;
    }
    if (!m_initialized) {
        return kErrorNotInitialized;
    }
    ResetLocked();
    return ERROR_SUCCESS;
}

// Does no work and always succeeds.
DWORD CLogging::PrepareLog(DWORD, LPCWSTR, LPCWSTR) {
    return ERROR_SUCCESS;
}

// Returns `out` untouched; GetLogName does the same.
std::u16string& CLogging::GetKeyName(std::u16string& out) {
    return out;
}

std::u16string& CLogging::GetLogName(std::u16string& out) {
    return out;
}

void CLogging::SetEnabled(bool enabled) {
    m_enabled = enabled;
}

bool CLogging::IsEnabled() {
    return m_enabled;
}

// Compares only against the severity; unlike Log, it does not check m_enabled.
bool CLogging::IsLevelEnabled(DWORD level) {
    return level >= m_severity.load();
}

void CLogging::Log(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                   FormatArgs args) {
    if (m_enabled && level >= m_severity.load()) {
        LogFixed(level, file, function, line, format, args);
    }
}

// Clamped to kMinEntries..kMaxEntries: 1 becomes 2 and 500 becomes 100. The new count takes effect
// at the next OpenLogFile.
void CLogging::SetMaxEntries(DWORD count) {
    m_maxEntries = Clamp(count, kMinEntries, kMaxEntries);
}

DWORD CLogging::GetMaxEntries() {
    return m_maxEntries;
}

void CLogging::SetMaxSize(DWORD bytes) {
    m_maxSize = Clamp(bytes, kMinSize, kMaxSize);
}

DWORD CLogging::GetMaxSize() {
    return m_maxSize;
}

void CLogging::SetSeverity(DWORD level) {
    m_severity = ClampSeverity(level);
}

DWORD CLogging::GetSeverity() {
    return m_severity;
}

// m_refs starts at zero and ResetLocked sets it back to zero. Release deletes the object when the
// count reaches zero, so the caller must not touch it afterwards.
LONG CLogging::AddRef() {
    return ++m_refs;
}

LONG CLogging::Release() {
    const LONG count = --m_refs;
    if (count == 0) {
        delete this;
    }
    return count;
}

// Asks for ProgramData, creating it if absent. Capacity 0 gives ERROR_FILE_EXISTS. A longer path
// is cut to capacity - 1 characters, terminated, and also gives ERROR_FILE_EXISTS. For example, a
// 14-character path with capacity 5 copies 4 characters.
DWORD CLogging::GetBaseFolder(LPWSTR buffer, DWORD capacity) {
    if (buffer == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &path)) ||
        path == nullptr) {
        CoTaskMemFree(path);
        return ERROR_INVALID_PARAMETER;
    }
    const std::u16string folder = path;
    CoTaskMemFree(path);
    if (capacity == 0) {
        return ERROR_FILE_EXISTS;
    }
    const size_t copied = folder.size() < capacity ? folder.size() : capacity - 1;
    std::memcpy(buffer, folder.data(), copied * sizeof(char16_t));
    buffer[copied] = u'\0';
    return copied < folder.size() ? ERROR_FILE_EXISTS : ERROR_SUCCESS;
}

// The index is padded to at least three digits: folder F, base "runner", suffix "x" and index 7
// give F\runner_x007.log.
std::u16string CLogging::LogFilePath(DWORD index) const {
    std::u16string path = m_logFolder + u"\\" + m_baseName;
    if (m_suffix) {
        path += u"_" + *m_suffix;
    }
    return path + Ambertide::text::Format(u"%0.3lu", index) + u".log";
}

// Failed keeps CheckFolder false, so every Write gives ERROR_INVALID_PARAMETER until ResetLocked
// arms the check again.
void CLogging::SwitchOff() {
    m_folderCheck = FolderCheck::Failed;
    m_enabled = false;
    m_severity = kSwitchedOff;
}

// The folder is made only while the check is armed, that is, once per initialisation; later calls
// just report the stored outcome. The result of creating the users' folder does not affect the
// outcome.
bool CLogging::CheckFolder() {
    if (m_folderCheck == FolderCheck::Armed) {
        bool made = Ambertide::CreateDirectoryPath(m_logFolder.c_str());
        if (made && IsUserAnAdmin()) {
            // Root's log folder is root's alone (a user's is inside the user's own folder), and
            // the users' folder is there for the programs users run.
            made = ZelSetOwnerOnlyAccess(m_logFolder.c_str()) != FALSE;
            ZelCreateUsersFolder(m_usersFolder.c_str());
        }
        m_folderCheck = made ? FolderCheck::Passed : FolderCheck::Failed;
        if (!made) {
            // A folder that cannot be made switches the log off for good.
            SwitchOff();
        }
    }
    return m_folderCheck == FolderCheck::Passed;
}

// The result is ignored, so a file whose access cannot be narrowed is still written.
void CLogging::KeepToWriter(DWORD index) const {
    // The log's folder is its writer's alone already; the file is too (an earlier version made
    // its files readable by all). A failure leaves the folder to keep others out.
    ZelSetOwnerOnlyAccess(LogFilePath(index).c_str());
}

void CLogging::CloseLogFile() {
    m_file.Reset();
}

// Every write goes to the end of the file as it is at that moment (FILE_APPEND_DATA without
// write access elsewhere): processes logging to one file at once never write over each other's
// lines, as a seek to the end followed by a write would.
constexpr DWORD kLogFileAccess = GENERIC_READ | FILE_APPEND_DATA;

// CREATE_ALWAYS empties any earlier file with this index, which is how a reused index starts
// afresh. The FF FE byte order mark marks the file as UTF-16 little-endian. If it cannot be
// written, the handle is closed and the error is returned.
DWORD CLogging::CreateLogFile(DWORD index) {
    m_file.Reset(CreateFileW(LogFilePath(index).c_str(), kLogFileAccess,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE, nullptr));
    if (!m_file) {
        return GetLastError();
    }
    KeepToWriter(index);
    static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
    DWORD written = 0;
    if (!WriteFile(m_file.Get(), kByteOrderMark, sizeof kByteOrderMark, &written, nullptr)) {
        const DWORD error = GetLastError();
        CloseLogFile();
        return error;
    }
    return ERROR_SUCCESS;
}

// A missing or unreadable file loads as empty, so only the SetInt result decides whether the index
// was stored.
bool CLogging::RecordIndex(DWORD index) {
    Ambertide::CObfuscatedIniReader ini;
    ini.Load(m_logIni.c_str());
    return ini.SetInt(kSection, kLastLogIdx, static_cast<int>(index));
}

// ERROR_ALREADY_EXISTS means a handle is already open, and Write treats it as success. Otherwise
// the stored index chooses the file.
DWORD CLogging::OpenLogFile() {
    if (m_logFolder.empty() || m_baseName.empty() || (m_suffix && m_suffix->empty())) {
        return ERROR_INVALID_PARAMETER;
    }
    if (m_file.IsValid()) {
        return ERROR_ALREADY_EXISTS;
    }
    DWORD index = 0;
    {
        Ambertide::CObfuscatedIniReader ini;
        int stored = 0;
        // A missing file or key leaves index 0.
        if (ini.Load(m_logIni.c_str()) && ini.GetInt(kSection, kLastLogIdx, stored)) {
            index = static_cast<DWORD>(stored);
        }
    }
    // A new file is started only where its index can be stored: otherwise every later write
    // would start that file anew (a settings file this user may not write, or a key text it
    // cannot read), so the logger keeps appending to the file it has.
    if (index >= m_maxEntries) {
        if (RecordIndex(0)) {
            return CreateLogFile(0);
        }
        // When index 0 cannot be recorded, the logger appends to file 0 as it is.
        index = 0;
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(LogFilePath(index).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return CreateLogFile(index);
    }
    FindClose(search);
    // Only the low 32 bits of the size are compared. With MaxEntries 5, a full file 4 moves to 0
    // and a full file 2 moves to 3.
    if (found.nFileSizeLow >= m_maxSize) {
        const DWORD next = index + 1 >= m_maxEntries ? 0 : index + 1;
        if (RecordIndex(next)) {
            return CreateLogFile(next);
        }
    }
    // Reached when the file is below MaxSize or the next index could not be recorded; the existing
    // file is then appended to.
    m_file.Reset(CreateFileW(LogFilePath(index).c_str(), kLogFileAccess,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE, nullptr));
    if (!m_file) {
        return GetLastError();
    }
    KeepToWriter(index);
    // The write position is moved to the end, although FILE_APPEND_DATA already makes every write
    // append.
    SetFilePointer(m_file.Get(), 0, nullptr, FILE_END);
    return ERROR_SUCCESS;
}

// The lock covers the whole sequence: folder check, formatting, open, write and close. Because the
// file is closed after each line, every Write reads the stored index again and so sees rotations
// recorded by other writers of the same log.ini.
DWORD CLogging::Write(LPCWSTR file, LPCWSTR function, int line, DWORD level, LPCWSTR text) {
    std::unique_lock<std::timed_mutex> lock(m_writer, kWriterWait);
    if (!lock.owns_lock()) {
        return ERROR_TIMEOUT;  // the line is dropped rather than written beside another writer
    }
    if (!CheckFolder()) {
        return ERROR_INVALID_PARAMETER;
    }
    LogLineFields fields;
    fields.time = m_clock->LocalTime();
    fields.level = level;
    fields.options = m_options;
    fields.processImage = m_processImage;
    fields.processId = m_processId;
    fields.threadId = GetCurrentThreadId();
    fields.file = file;
    fields.line = line;
    fields.function = function;
    fields.text = text;
    std::u16string formatted;
    // A formatting failure returns before any file is touched.
    DWORD result = FormatLogLine(fields, formatted);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    result = OpenLogFile();
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS) {
        return result;
    }
    DWORD written = 0;
    // The size is given in bytes, which is two per UTF-16 character.
    if (!WriteFile(m_file.Get(), formatted.data(), static_cast<DWORD>(formatted.size() * 2),
                   &written, nullptr)) {
        result = GetLastError();
    } else {
        result = ERROR_SUCCESS;
        // The line goes to the debugger only after it has been written to the file.
        if (m_options & OptionDebugOutput) {
            OutputDebugStringW(formatted.c_str());
        }
    }
    // The file is closed after every line, whether the write succeeded or not.
    CloseLogFile();
    return result;
}

}  // namespace ETWLogging

// The file back end of the process logger: one UTF-16 line per log call into a ring of numbered
// log files under ProgramData's "\Quillon\QNLOGS", with its limits read from "log.ini" files
// (the log's own, then the shared one) in the scrambled INI form. Each write opens the file in
// use, rolls over to the next index when the file has reached MaxSize, and closes it again.
// A log holds what its program served, other users' requests among them, so it is its writer's
// alone: root's programs log under "QNLOGS" in folders only root may enter, and a program that
// runs as a user logs under "QNLOGS\Users\<user>", a folder of that user's alone; every log file
// has mode 0600.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/LoggerInterfaces.h"
#include "foundation/com/UniqueHandle.h"
#include "foundation/time/Clock.h"

namespace ETWLogging {

class CLogging : public CLoggingIf {
public:
    static constexpr DWORD kDefaultMaxSize = 0x40000;
    static constexpr DWORD kDefaultMaxEntries = 3;
    static constexpr DWORD kDefaultSeverity = 3;
    static constexpr DWORD kDefaultOptions = 0x10;

    // Lines are stamped with the clock's local time; an empty clock is the system's.
    explicit CLogging(std::shared_ptr<Ambertide::Clock> clock = nullptr);
    ~CLogging() override;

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

    // The ProgramData folder, cut to `capacity` characters: 0, 80 when it had to be cut, 87 for
    // a null buffer or when the folder cannot be found.
    virtual DWORD GetBaseFolder(LPWSTR buffer, DWORD capacity);

    DWORD GetOptions() const { return m_options; }
    const std::u16string& LogFolder() const { return m_logFolder; }
    // The path of the log file with this index.
    std::u16string LogFilePath(DWORD index) const;

private:
    enum class FolderCheck { Armed, Passed, Failed };
    using Clock = std::chrono::steady_clock;

    DWORD InitializeLocked(LPCWSTR logName, HMODULE module, LPCWSTR suffix);
    void ReadSettings();
    void ResetLocked();
    bool CheckFolder();
    // The log off for good: its folder cannot be had.
    void SwitchOff();
    // Gives the log file of that index to its writer alone.
    void KeepToWriter(DWORD index) const;
    DWORD OpenLogFile();
    DWORD CreateLogFile(DWORD index);
    // Stores the index of the file in use; false when the settings file cannot take it.
    bool RecordIndex(DWORD index);
    void CloseLogFile();

    bool m_initialized = false;
    std::optional<std::u16string> m_logName;
    std::u16string m_baseName;
    std::u16string m_processImage;
    DWORD m_processId = 0;
    std::optional<std::u16string> m_suffix;
    std::u16string m_logFolder;
    Ambertide::UniqueHandle<> m_file;
    std::atomic<LONG> m_refs{0};
    std::timed_mutex m_writer;
    DWORD m_maxSize = kDefaultMaxSize;
    DWORD m_maxEntries = kDefaultMaxEntries;
    std::atomic<DWORD> m_severity{kDefaultSeverity};
    DWORD m_options = kDefaultOptions;
    std::u16string m_sharedIni;
    std::u16string m_logIni;
    std::u16string m_usersFolder;  // where programs run by users keep their logs
    std::atomic<bool> m_enabled{true};
    FolderCheck m_folderCheck = FolderCheck::Armed;
    std::shared_ptr<Ambertide::Clock> m_clock;
};

}  // namespace ETWLogging

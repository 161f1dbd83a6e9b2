// The process logger holder: one per image that links the logging code, built on the first log
// call from the logger identity, kept until the process ends or a module library that holds it
// is unloaded. It holds the back end the builder chose and forwards the foundation library's own
// reports into it.
#pragma once

#include <atomic>

#include "diagnostics/LoggerInterfaces.h"
#include "foundation/logging/CLogger.h"

namespace ETWLogging {

class CModuleLogger {
public:
    // The holder, built on first use; the thread that is building it sees it (without a logger)
    // while it is built. An exception while building reaches the caller, and the next call
    // tries again.
    static CModuleLogger* Instance();
    static CModuleLogger* Get() { return Instance(); }
    // The holder when it has been built, without building it.
    static CModuleLogger* Existing();
    // Frees the holder, its logger, the builder and the identity when the image is unloaded
    // (none of its code runs any more); a later log call would build them again.
    static void ReleaseAtUnload();

    // 1627 without a logger; a back end's PrepareLog error is returned unchanged.
    DWORD Log(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
              FormatArgs args);
    // An already formatted text, at any severity of the file log.
    DWORD Write(LPCWSTR file, LPCWSTR function, int line, DWORD level, LPCWSTR text);

    CLoggingIf* Logger() const { return m_logger.load(); }
    Ambertide::ILoggingHandler* Handler() const { return m_handler.load(); }
    // Called by the forwarding handler when it goes away.
    void DropHandler() { m_handler = nullptr; }

    // A text longer than this is cut to kFileLogCut characters for the file log.
    static constexpr size_t kFileLogLimit = 4160;
    static constexpr size_t kFileLogCut = 2080;

private:
    CModuleLogger() = default;
    void Initialize();
    // The logger once PrepareLog accepted the call; else null with 1627 or PrepareLog's error.
    CLoggingIf* Prepared(DWORD level, LPCWSTR file, LPCWSTR function, DWORD& result);

    std::atomic<CLoggingIf*> m_logger{nullptr};
    std::atomic<Ambertide::ILoggingHandler*> m_handler{nullptr};
};

// Marks a thread that is inside the process logger. A log call that the logging itself causes
// on that thread (a failed registry read while the holder is built, a report of the INI reader
// while a line is written) is dropped instead of re-entering the logger.
class LoggerReentryGuard {
public:
    LoggerReentryGuard();
    ~LoggerReentryGuard();
    LoggerReentryGuard(const LoggerReentryGuard&) = delete;
    LoggerReentryGuard& operator=(const LoggerReentryGuard&) = delete;
    static bool Inside();
};

// Forwards the foundation library's reports to the process logger: its level 0 or 1 as
// Normal, 2 as Error, anything else as Warning.
class CAmbertideLogHandler : public Ambertide::ILoggingHandler {
public:
    static CAmbertideLogHandler& Instance();

    void HandleMessage(DWORD level, LPCWSTR file, LPCWSTR function, DWORD line,
                       LPCWSTR message) override;
    static DWORD MapLevel(DWORD level);

    ~CAmbertideLogHandler();

private:
    CAmbertideLogHandler() = default;
};

}  // namespace ETWLogging

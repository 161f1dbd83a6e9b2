/*
 * Keeps one process logger holder per image. Instance builds it lazily under a lock from the
 * frozen identity, and ReleaseAtUnload tears it down. Log and Write first ask the back end's
 * PrepareLog; event-trace back ends then get their own calls, and the file back end gets a
 * formatted, length-capped text. A single handler forwards the foundation library's reports into
 * the holder, and a per-thread depth counter drops reports that the logging itself causes.
 */
#include "diagnostics/process/CModuleLogger.h"

#include <mutex>

#include "diagnostics/process/CDefaultLogBuilder.h"
#include "diagnostics/process/LoggerIdentity.h"

namespace ETWLogging {
namespace {

std::mutex& BuildLock() {
    static std::mutex lock;  // trivially destructible: usable until the image is gone
    return lock;
}

// g_published is set before Initialize runs, so a log call on the building thread reaches the
// holder. g_ready is set only afterwards, so other threads wait on the lock until the build is
// done.
std::atomic<CModuleLogger*> g_ready{nullptr};      // built
std::atomic<CModuleLogger*> g_published{nullptr};  // published, maybe still being built
thread_local bool t_building = false;
thread_local int t_inside = 0;

CDefaultLogBuilder* g_builder = nullptr;

const char16_t* Text(const std::optional<std::u16string>& text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

LoggerReentryGuard::LoggerReentryGuard() {
    ++t_inside;
}

LoggerReentryGuard::~LoggerReentryGuard() {
    --t_inside;
}

bool LoggerReentryGuard::Inside() {
    return t_inside > 0;
}

CModuleLogger* CModuleLogger::Existing() {
    return g_ready.load(std::memory_order_acquire);
}

CModuleLogger* CModuleLogger::Instance() {
    if (CModuleLogger* ready = g_ready.load(std::memory_order_acquire)) {
        return ready;
    }
    // A log call caused by the build on this thread would block on the non-recursive lock it
    // already holds. It gets the published holder instead, whose logger may still be null, in
    // which case Prepared returns 1627.
    if (t_building) {
        return g_published.load();  // a log call made while the holder is built
    }
    std::lock_guard<std::mutex> guard(BuildLock());
    // Checked again under the lock, because another thread may have finished the build while this
    // one waited.
    if (CModuleLogger* ready = g_ready.load(std::memory_order_acquire)) {
        return ready;
    }
    struct Building {
        Building() { t_building = true; }
        ~Building() { t_building = false; }
    } building;
    // A holder published by an earlier attempt that threw is reused instead of being allocated
    // again.
    CModuleLogger* holder = g_published.load();
    if (holder == nullptr) {
        holder = new CModuleLogger();  // lives until the process ends
        g_published = holder;
    }
    holder->Initialize();
    g_ready.store(holder, std::memory_order_release);
    return holder;
}

void CModuleLogger::ReleaseAtUnload() {
    std::lock_guard<std::mutex> guard(BuildLock());
    // Cleared first so that later Existing calls, including those of the forwarding handler, find
    // no holder.
    g_ready.store(nullptr, std::memory_order_release);
    if (CModuleLogger* holder = g_published.exchange(nullptr)) {
        // The handler is unregistered before the logger is released and the holder deleted, so the
        // foundation library stops calling into this holder first.
        if (Ambertide::ILoggingHandler* handler = holder->m_handler.exchange(nullptr)) {
            Ambertide::CLogger::UnregisterHandler(handler);
        }
        if (CLoggingIf* logger = holder->m_logger.exchange(nullptr)) {
            logger->Release();
        }
        delete holder;
    }
    delete g_builder;
    g_builder = nullptr;
    internal::ReleaseIdentity();
}

void CModuleLogger::Initialize() {
    // Frozen before it is read, so a later SetLoggerIdentity cannot change the identity this
    // logger was built from.
    internal::FreezeIdentity();
    const internal::LoggerIdentity id = internal::CurrentIdentity();
    if (g_builder == nullptr) {
        g_builder = new CDefaultLogBuilder();
    }
    CLoggingIf* logger = nullptr;
    // BuildEx is tried first with the app code, and Build, the same build without an app code, is
    // the fallback. When both fail, the holder keeps a null logger and every call returns 1627.
    if (!g_builder->BuildEx(Text(id.appCode), Text(id.logName), id.module, Text(id.suffix),
                            id.mechanismOverride, &logger, nullptr) &&
        !g_builder->Build(Text(id.logName), id.module, Text(id.suffix), id.mechanismOverride,
                          &logger, nullptr)) {
        return;
    }
    m_logger = logger;
    CAmbertideLogHandler& handler = CAmbertideLogHandler::Instance();
    // The handler is recorded only when registration succeeds, so ReleaseAtUnload unregisters only
    // a registered handler.
    if (Ambertide::CLogger::RegisterHandler(&handler) == ERROR_SUCCESS) {
        m_handler = &handler;
    }
}

CLoggingIf* CModuleLogger::Prepared(DWORD level, LPCWSTR file, LPCWSTR function, DWORD& result) {
    CLoggingIf* logger = m_logger.load();
    if (logger == nullptr) {
        result = ERROR_FUNCTION_FAILED;
        return nullptr;
    }
    result = logger->PrepareLog(level, file, function);
    return result == ERROR_SUCCESS ? logger : nullptr;
}

DWORD CModuleLogger::Log(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                         FormatArgs args) {
    DWORD result = ERROR_SUCCESS;
    CLoggingIf* logger = Prepared(level, file, function, result);
    if (logger == nullptr) {
        return result;
    }
    // Back ends that implement CLoggingIf_ex format the arguments themselves and are skipped below
    // their enabled level. The file back end gets an already formatted text.
    if (auto* etw = dynamic_cast<CLoggingIf_ex*>(logger)) {
        if (etw->IsLevelEnabled(level)) {
            etw->LogV(level, file, function, line, format, args);
        }
        return ERROR_SUCCESS;
    }
    std::u16string text = Ambertide::text::FormatArgs(format != nullptr ? format : u"", args);
    // A 5000-character text keeps its first 2080 characters, while one of exactly 4160 is written
    // whole.
    if (text.size() > kFileLogLimit) {
        text.resize(kFileLogCut);
    }
    return logger->Write(file, function, line, level, text.c_str());
}

DWORD CModuleLogger::Write(LPCWSTR file, LPCWSTR function, int line, DWORD level, LPCWSTR text) {
    DWORD result = ERROR_SUCCESS;
    CLoggingIf* logger = Prepared(level, file, function, result);
    if (logger == nullptr) {
        return result;
    }
    if (auto* etw = dynamic_cast<CLoggingIf_ex*>(logger)) {
        return etw->WriteEx(level, file, function, line, text);
    }
    return logger->Write(file, function, line, level, text);
}

CAmbertideLogHandler& CAmbertideLogHandler::Instance() {
    static CAmbertideLogHandler handler;
    return handler;
}

CAmbertideLogHandler::~CAmbertideLogHandler() {
    // When the static handler is destroyed while a holder still exists, it unregisters itself and
    // clears the holder's pointer, so ReleaseAtUnload does not unregister it again.
    if (CModuleLogger* holder = CModuleLogger::Existing()) {
        if (holder->Handler() == this) {
            holder->DropHandler();
            Ambertide::CLogger::UnregisterHandler(this);
        }
    }
}

DWORD CAmbertideLogHandler::MapLevel(DWORD level) {
    if (level <= Ambertide::LOG_LEVEL_INFO) {
        return LevelNormal;
    }
    return level == Ambertide::LOG_LEVEL_ERROR ? LevelError : LevelWarning;
}

void CAmbertideLogHandler::HandleMessage(DWORD level, LPCWSTR file, LPCWSTR function, DWORD line,
                                         LPCWSTR message) {
    if (LoggerReentryGuard::Inside()) {
        return;
    }
    // The guard is taken after the check, so any report raised by the Write below on this thread
    // is dropped by that check.
    LoggerReentryGuard inside;
    // The caller's last-error value is saved and restored, so forwarding a report never changes
    // what GetLastError returns to the reporting code.
    const DWORD lastError = GetLastError();
    try {
        if (CModuleLogger* holder = CModuleLogger::Existing()) {
            holder->Write(file, function, static_cast<int>(line), MapLevel(level), message);
        }
    } catch (...) {
        // A report that cannot be logged is dropped; the reporting code must not fail.
    }
    SetLastError(lastError);
}

}  // namespace ETWLogging

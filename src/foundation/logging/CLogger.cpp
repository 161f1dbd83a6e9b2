/*
 * Routes every report through one process-wide handler pointer held in an atomic slot. ReportArgs
 * formats the message and passes it to the handler, and installs the default debugger-output
 * handler when a report finds the slot empty. RegisterHandler may take the slot only when it is
 * empty, already holds the same handler, or holds the default. UnregisterHandler empties the slot
 * only for the handler that holds it. When either fails, the failure is reported as an error,
 * under the internal file name, to the handlers involved.
 */
#include "foundation/logging/CLogger.h"

#include <atomic>
#include <new>

#include "foundation/logging/FormatAt.h"

namespace Ambertide {
namespace {

constexpr LPCWSTR kInternalFile = u"Logging\\internal_logging";

std::atomic<ILoggingHandler*> g_handler{nullptr};

// Created on first use; RegisterHandler compares against its address so that a program handler may
// replace it.
CDefaultLoggingHandler& DefaultHandler() {
    static CDefaultLoggingHandler handler;
    return handler;
}

// Handlers are identified in reports by their address, as 32-bit hex like the original text.
DWORD AddressOf(const ILoggingHandler* handler) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(handler));
}

template <typename... Args>
void ReportTo(ILoggingHandler* handler, LPCWSTR function, FormatAt format, const Args&... args) {
    // Calls the given handler directly rather than the one in the slot, so a report can reach a
    // handler that is not registered.
    const std::u16string message = text::Format(format.text, args...);
    handler->HandleMessage(LOG_LEVEL_ERROR, kInternalFile, function, format.line, message.c_str());
}

}  // namespace

std::u16string SystemErrorText(DWORD error) {
    char16_t buffer[1024] = {};
    const DWORD len =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error, 0, buffer, 1024, nullptr);
    if (len == 0) {
        return {};
    }
    return std::u16string(buffer);
}

ILoggingHandler* CLogger::Registered() {
    return g_handler.load();
}

DWORD CLogger::RegisterHandler(ILoggingHandler* handler) {
    constexpr LPCWSTR kFunction = u"Ambertide::CLogger::RegisterHandler";
    if (handler == nullptr) {
        // This goes through ReportArgs, so with the slot empty it installs the default handler
        // first.
        Report(LOG_LEVEL_ERROR, kInternalFile, kFunction, __LINE__,
               u"%s: Cannot Register (NULL) handler", SystemErrorText(ERROR_INVALID_PARAMETER));
        return ERROR_INVALID_PARAMETER;
    }
    ILoggingHandler* current = g_handler.load();
    // Example: after a first report installed the default, registering A succeeds; registering B
    // while A holds the slot fails, and A receives the report.
    if (current == nullptr || current == handler || current == &DefaultHandler()) {
        g_handler.store(handler);
        return ERROR_SUCCESS;
    }
    ReportTo(current, kFunction,
             u"%s: Registered Logging Handler 0x%08X cannot be replaced with 0x%08X",
             SystemErrorText(ERROR_INVALID_STATE), AddressOf(current), AddressOf(handler));
    return ERROR_INVALID_STATE;
}

DWORD CLogger::UnregisterHandler(ILoggingHandler* handler) {
    constexpr LPCWSTR kFunction = u"Ambertide::CLogger::UnregisterHandler";
    if (handler == nullptr) {
        Report(LOG_LEVEL_ERROR, kInternalFile, kFunction, __LINE__,
               u"%s: Cannot Unregister (NULL) handler", SystemErrorText(ERROR_INVALID_PARAMETER));
        return ERROR_INVALID_PARAMETER;
    }
    ILoggingHandler* current = g_handler.load();
    if (current == handler) {
        g_handler.store(nullptr);
        return ERROR_SUCCESS;
    }
    const std::u16string stateText = SystemErrorText(ERROR_INVALID_STATE);
    if (current == nullptr) {
        // The report goes to the handler that asked, which is in the slot only for the report.
        g_handler.store(handler);
        ReportTo(handler, kFunction,
                 u"%s: Request to Unregister Logging handler 0x%08X, but none are registered",
                 stateText, AddressOf(handler));
        // The slot is emptied again, so the failed call leaves no handler registered.
        g_handler.store(nullptr);
        return ERROR_INVALID_STATE;
    }
    constexpr LPCWSTR kMismatch =
        u"%s: Failed to Unregister Logging handler (requested handler 0x%08X != registered handler "
        u"0x%08X)";
    // The mismatch goes to both the registered and the requesting handler, with the slot pointing
    // at the requester only for the second report.
    ReportTo(current, kFunction, kMismatch, stateText, AddressOf(handler), AddressOf(current));
    g_handler.store(handler);
    ReportTo(handler, kFunction, kMismatch, stateText, AddressOf(handler), AddressOf(current));
    g_handler.store(current);
    return ERROR_INVALID_STATE;
}

DWORD CLogger::ReportArgs(DWORD level, LPCWSTR file, LPCWSTR function, DWORD line, LPCWSTR format,
                          std::span<const text::FormatArg> args) {
    ILoggingHandler* handler = g_handler.load();
    if (handler == nullptr) {
        ILoggingHandler* expected = nullptr;
        // The default is installed only if no other thread stored a handler meanwhile; the reload
        // picks up whichever store won.
        g_handler.compare_exchange_strong(expected, &DefaultHandler());
        handler = g_handler.load();
        if (handler == nullptr) {
            return ERROR_INVALID_STATE;
        }
    }
    try {
        // A null format is formatted as empty text; a bad_alloc from formatting or handling sends
        // a fixed message instead.
        const std::u16string message = text::FormatArgs(format != nullptr ? format : u"", args);
        handler->HandleMessage(level, file, function, line, message.c_str());
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        handler->HandleMessage(LOG_LEVEL_ERROR, file, function, line,
                               u"General memory-allocation failure in Ambertide logger.");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void CDefaultLoggingHandler::HandleMessage(DWORD level, LPCWSTR file, LPCWSTR function, DWORD line,
                                           LPCWSTR message) {
    if (level == 0) {
        return;
    }
    LPCWSTR format = level == LOG_LEVEL_INFO    ? u"%s(%d): [INFO]: [%s]: %s\n"
                     : level == LOG_LEVEL_ERROR ? u"%s(%d): [ERROR]: [%s]: %s\n"
                                                : u"%s(%d): [UNKNOWN]: [%s]: %s\n";
    try {
        const std::u16string text =
            text::Format(format, file, static_cast<DWORD>(line), function, message);
        OutputDebugStringW(text.c_str());
    } catch (...) {
        // Nothing to report to: this is the last resort sink.
    }
}

}  // namespace Ambertide

// The foundation library's own report sink. The library does not depend on the system's
// logger: it reports through one process-wide handler, which the process logger replaces with
// one that forwards into the system log. Until then a default handler writes debugger output.
#pragma once

#include <span>
#include <string>

#include <windows.h>

#include "foundation/text/WideFormat.h"

namespace Ambertide {

// Foundation report levels: 1 information, 2 error; others are passed on as they are.
enum : DWORD { LOG_LEVEL_INFO = 1, LOG_LEVEL_ERROR = 2 };

class ILoggingHandler {
public:
    virtual void HandleMessage(DWORD level, LPCWSTR file, LPCWSTR function, DWORD line,
                               LPCWSTR message) = 0;

protected:
    ~ILoggingHandler() = default;
};

// Writes each report as one line of debugger output.
class CDefaultLoggingHandler : public ILoggingHandler {
public:
    void HandleMessage(DWORD level, LPCWSTR file, LPCWSTR function, DWORD line,
                       LPCWSTR message) override;
};

class CLogger {
public:
    // 0 on success; 87 for a null handler; 5023 when another program handler holds the slot.
    static DWORD RegisterHandler(ILoggingHandler* handler);
    // 0 on success; 87 for a null handler; 5023 when the handler is not the registered one.
    static DWORD UnregisterHandler(ILoggingHandler* handler);

    template <typename... Args>
    static DWORD Report(DWORD level, LPCWSTR file, LPCWSTR function, DWORD line, LPCWSTR format,
                        const Args&... args) {
        const text::FormatArg list[sizeof...(Args) + 1] = {text::MakeFormatArg(args)...,
                                                           text::FormatArg()};
        return ReportArgs(level, file, function, line, format,
                          std::span<const text::FormatArg>(list, sizeof...(Args)));
    }

    static DWORD ReportArgs(DWORD level, LPCWSTR file, LPCWSTR function, DWORD line, LPCWSTR format,
                            std::span<const text::FormatArg> args);

    // The handler now in the slot (null when empty).
    static ILoggingHandler* Registered();
};

// The system's message text for an error number, cut at its first null; empty when the
// system has none. Keeps the line break the system puts at its end.
std::u16string SystemErrorText(DWORD error);

}  // namespace Ambertide

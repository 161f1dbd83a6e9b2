// What the exported WinHTTP functions share: the export guard, setting the thread's last error
// once, checks of argument text, running a request operation on the right thread, and writing
// option and header answers into the caller's buffer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errhandlingapi.h"
#include "zelguard.h"
#include "http/HttpHandles.h"
#include "winhttp.h"

namespace win32::http::exports {

// The HTTP exports' rule for an escaping exception: an allocation failure is
// ERROR_NOT_ENOUGH_MEMORY, anything else the HTTP area's own ERROR_WINHTTP_INTERNAL_ERROR.
inline DWORD EscapeHttpError(zel::Escape escape) noexcept {
    return escape == zel::Escape::OutOfMemory ? DWORD(ERROR_NOT_ENOUGH_MEMORY)
                                              : DWORD(ERROR_WINHTTP_INTERNAL_ERROR);
}

// Runs an export's body; an escaping exception becomes the designed failure.
template <typename T, typename Fn>
T Guarded(T failure, Fn&& body) noexcept {
    return zel::GuardExport(failure, body, EscapeHttpError);
}

BOOL Finish(DWORD error);

HINTERNET FailHandle(DWORD error);

bool IsTokenText(std::u16string_view text);

bool IsHostText(std::u16string_view text);

void NotifyError(Request& request, DWORD_PTR api, DWORD error);

// Runs a request operation: on the request's worker for an asynchronous session (completion
// through the callback), else on the calling thread.
template <typename Op, typename Done>
BOOL RunOperation(const std::shared_ptr<Request>& request, DWORD_PTR api, Op op, Done done) {
    if (!request->Settings().async) {
        return Finish(op());
    }
    const bool posted = request->Post([request, api, op, done]() mutable {
        const DWORD error = op();
        if (error != ERROR_SUCCESS) {
            NotifyError(*request, api, error);
        } else {
            done();
        }
    });
    return Finish(posted ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

[[nodiscard]] DWORD ReadDwordOption(LPVOID buffer, DWORD length, DWORD& value);

const char* KnownHeaderName(DWORD level);

// Writes a query answer: as a number (FLAG_NUMBER) or as wide text; too small a buffer gives
// ERROR_INSUFFICIENT_BUFFER with the bytes needed.
[[nodiscard]] DWORD WriteQueryAnswer(const std::string& text, DWORD modifiers, LPVOID buffer,
                                     DWORD& length);

}  // namespace win32::http::exports

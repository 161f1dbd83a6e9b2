// The guards that keep C++ exceptions inside: every exported function, COM method, module entry
// and bus callback of the machine runs its body through one of them. Not part of the Windows
// API: on Windows a C++ exception crossing such a boundary is a crash as well, so the code there
// catches it by hand.
//
// The rules for an escaping exception, one per kind of boundary:
//   Win32 error   an allocation failure is ERROR_NOT_ENOUGH_MEMORY, anything else
//                 ERROR_INTERNAL_ERROR (GuardError, GuardExport); an area whose callers rely on
//                 another code names its rule at the call (EscapeAsOutOfMemory, or its own)
//   HRESULT       an allocation failure is E_OUTOFMEMORY, anything else E_UNEXPECTED (ComGuard)
//   other         the caller's handler decides (GuardWith), e.g. a module or bus status and a log
//                 line
#pragma once

#include <exception>
#include <new>

#include "errhandlingapi.h"
#include "minwindef.h"
#include "winerror.h"

namespace zel {

// What escaped: an allocation failure, another standard exception, or anything else.
enum class Escape { OutOfMemory, Standard, Unknown };

// Runs body and answers its result; an exception escaping it goes to onEscape(kind, what), whose
// answer is returned instead (what: the exception's text, "" for one that is not a
// std::exception). onEscape runs inside the handler, so std::current_exception() is available.
template <typename Body, typename OnEscape>
auto GuardWith(Body&& body, OnEscape&& onEscape) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc& e) {
        return onEscape(Escape::OutOfMemory, e.what());
    } catch (const std::exception& e) {
        return onEscape(Escape::Standard, e.what());
    } catch (...) {
        return onEscape(Escape::Unknown, "");
    }
}

// The Win32 error for an escaped exception.
inline DWORD EscapeError(Escape escape) noexcept {
    return escape == Escape::OutOfMemory ? DWORD(ERROR_NOT_ENOUGH_MEMORY)
                                         : DWORD(ERROR_INTERNAL_ERROR);
}

// The HRESULT for an escaped exception.
inline HRESULT EscapeHresult(Escape escape) noexcept {
    return escape == Escape::OutOfMemory ? E_OUTOFMEMORY : E_UNEXPECTED;
}

// The rule of the areas whose exports have always reported every escape as an allocation
// failure (synchronisation objects, sections, event tracing): nothing else can escape their
// bodies, and their callers treat the code as "try again later".
inline DWORD EscapeAsOutOfMemory(Escape) noexcept {
    return ERROR_NOT_ENOUGH_MEMORY;
}

// Runs fn (returning a Win32 error) and turns an escaping exception into an error by rule.
template <typename Fn, typename Rule = DWORD (*)(Escape) noexcept>
DWORD GuardError(Fn&& fn, Rule rule = EscapeError) noexcept {
    return GuardWith(fn, [&](Escape escape, const char*) -> DWORD { return rule(escape); });
}

// Runs the body of an exported function that reports through the thread's last error: an
// escaping exception sets the error (by rule) and gives the function's failure value.
template <typename T, typename Fn, typename Rule = DWORD (*)(Escape) noexcept>
T GuardExport(T failure, Fn&& body, Rule rule = EscapeError) noexcept {
    return GuardWith([&]() -> T { return body(); },
                     [&](Escape escape, const char*) -> T {
                         SetLastError(rule(escape));
                         return failure;
                     });
}

// Runs fn (a COM method's or an HRESULT export's body) and answers its HRESULT; an escaping
// exception becomes E_OUTOFMEMORY or E_UNEXPECTED.
template <typename Fn>
HRESULT ComGuard(Fn&& fn) noexcept {
    return GuardWith([&]() -> HRESULT { return fn(); },
                     [](Escape escape, const char*) { return EscapeHresult(escape); });
}

}  // namespace zel

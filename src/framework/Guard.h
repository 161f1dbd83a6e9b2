// The one guard of the framework's module and bus edges: runs a body and turns an escaping
// exception into MODULE_STATUS_UNKNOWN_EXCEPTION after logging it, so nothing crosses a C
// boundary, a bus callback or a handler call.
#pragma once

#include <exception>
#include <memory>

#include <windows.h>
#include <zelguard.h>

#include "framework/ModuleStatus.h"

namespace Ostrand {

// Logs at level 4 what escaped `function`; never throws.
void logEscapedException(LPCWSTR function, const std::exception_ptr& error) noexcept;

// Logs at level 4 why creating `object` (for example u"message bus client") failed:
// "Failed to create <object>. Caught ModuleException - what: ...", "... Caught bad_alloc - ...",
// "Faield to create <object>. Caught standard exception - what: ..." or "... Caught unexpected
// exception."; never throws.
void logCreateFailure(LPCWSTR function, LPCWSTR object, const std::exception_ptr& error) noexcept;

// Runs a factory of a uniquely owned object; an escaping exception is logged by
// logCreateFailure and gives null.
template <typename T, typename Make>
std::unique_ptr<T> guardedCreate(LPCWSTR function, LPCWSTR object, Make&& make) noexcept {
    try {
        return make();
    } catch (...) {
        logCreateFailure(function, object, std::current_exception());
        return nullptr;
    }
}

template <typename Body>
ModuleStatus guardedCall(LPCWSTR function, Body&& body) noexcept {
    return zel::GuardWith([&]() -> ModuleStatus { return body(); },
                          [&](zel::Escape, const char*) {
                              logEscapedException(function, std::current_exception());
                              return ModuleStatus(MODULE_STATUS_UNKNOWN_EXCEPTION);
                          });
}

}  // namespace Ostrand

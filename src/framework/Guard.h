// The one guard of the framework's module and bus edges: runs a body and turns an escaping
// exception into MODULE_STATUS_UNKNOWN_EXCEPTION after logging it, so nothing crosses a C
// boundary, a bus callback or a handler call.
#pragma once

#include <exception>

#include <windows.h>
#include <zelguard.h>

#include "framework/ModuleStatus.h"

namespace Ostrand {

// Logs at level 4 what escaped `function`; never throws.
void logEscapedException(LPCWSTR function, const std::exception_ptr& error) noexcept;

template <typename Body>
ModuleStatus guardedCall(LPCWSTR function, Body&& body) noexcept {
    return zel::GuardWith([&]() -> ModuleStatus { return body(); },
                          [&](zel::Escape, const char*) {
                              logEscapedException(function, std::current_exception());
                              return ModuleStatus(MODULE_STATUS_UNKNOWN_EXCEPTION);
                          });
}

}  // namespace Ostrand

// The module manager library's one guard: runs a body that must not let an exception out of a
// public call or a C entry, logging what escaped.
#pragma once

#include <cstdint>
#include <exception>

#include "Brantock.h"
#include "brantock/Log.h"
#include "zelguard.h"

namespace brantock {

template <typename Body>
uint32_t Guarded(const char* what, Body&& body) noexcept {
    return zel::GuardWith([&]() -> uint32_t { return body(); },
                          [&](zel::Escape escape, const char* text) -> uint32_t {
                              if (escape == zel::Escape::Unknown) {
                                  Log(LogLevel::Error, "%s failed", what);
                              } else {
                                  Log(LogLevel::Error, "%s failed: %s", what, text);
                              }
                              return BRANTOCK_STATUS_UNKNOWN_EXCEPTION;
                          });
}

}  // namespace brantock

// The module manager library's one guard: runs a body that must not let an exception out of a
// public call or a C entry, logging what escaped.
#pragma once

#include <cstdint>
#include <exception>

#include "Brantock.h"
#include "brantock/Log.h"

namespace brantock {

template <typename Body>
uint32_t Guarded(const char* what, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "%s failed: %s", what, e.what());
    } catch (...) {
        Log(LogLevel::Error, "%s failed", what);
    }
    return BRANTOCK_STATUS_UNKNOWN_EXCEPTION;
}

}  // namespace brantock

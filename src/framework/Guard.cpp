/*
 * Logs an exception held in an exception_ptr by rethrowing it and catching it by type, so the
 * guards declared with it can report what escaped a body or a factory. Both functions are
 * noexcept, so each one swallows whatever its own logging throws.
 */
#include "framework/Guard.h"

#include <new>
#include <stdexcept>

#include "diagnostics/ETWLogging.h"
#include "framework/ModuleException.h"

namespace Ostrand {

void logEscapedException(LPCWSTR function, const std::exception_ptr& error) noexcept {
    try {
        // Rethrowing is the only way to reach the dynamic type behind an exception_ptr; each catch
        // picks the log text for one kind.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The log call may itself throw, and letting that out of a noexcept function would call
        // std::terminate.
        try {
            ZEL_LOG(ETWLogging::LevelError, function, u"Caught exception - what: %hs.", e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            ZEL_LOG(ETWLogging::LevelError, function, u"Caught unexpected exception.");
        } catch (...) {
        }
    }
}

void logCreateFailure(LPCWSTR function, LPCWSTR object, const std::exception_ptr& error) noexcept {
    try {
        // The outer try swallows anything the logging calls below throw, so a failed log line is
        // dropped instead of ending the process.
        try {
            std::rethrow_exception(error);
        } catch (const ModuleException& e) {
            ZEL_LOG(ETWLogging::LevelError, function,
                    u"Failed to create %ls. Caught ModuleException - what: %hs.", object, e.what());
        } catch (const std::bad_alloc&) {
            ZEL_LOG(ETWLogging::LevelError, function,
                    u"Failed to create %ls. Caught bad_alloc - Failed to alllocate resources.",
                    object);
        } catch (const std::exception& e) {
            ZEL_LOG(ETWLogging::LevelError, function,
                    u"Faield to create %ls. Caught standard exception - what: %hs.", object,
                    e.what());
        } catch (...) {
            ZEL_LOG(ETWLogging::LevelError, function,
                    u"Failed to create %ls. Caught unexpected exception.", object);
        }
    } catch (...) {
    }
}

}  // namespace Ostrand

#include "framework/Guard.h"

#include <new>
#include <stdexcept>

#include "diagnostics/ETWLogging.h"

namespace Ostrand {

void logEscapedException(LPCWSTR function, const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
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

}  // namespace Ostrand

/*
 * Hands the process heap's free memory back to the system only after a text of at least
 * kLargeTextUnits characters (262144 or more); shorter texts return at once.
 */
#include "messaging/text/LargeText.h"

#include <windows.h>

#include "diagnostics/ETWLogging.h"

namespace Messaging::Utilities {

void ReleaseMemoryAfter(size_t units) {
    if (units < kLargeTextUnits) {
        return;
    }
    HeapCompact(GetProcessHeap(), 0);
    if (GetLastError() != ERROR_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Messaging::Utilities::ReleaseMemoryAfter",
                u"Failed to compact the process heap, error: %lu",
                static_cast<DWORD>(GetLastError()));
    }
}

}  // namespace Messaging::Utilities

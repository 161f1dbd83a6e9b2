// HKEY_PERFORMANCE_DATA: the performance counters' name texts, not stored in the database.
#pragma once

#include <string_view>

#include "registry/Registry.h"

namespace win32::registry {

// "Counter 009": the English names and their indexes as REG_MULTI_SZ. Other values are
// ERROR_FILE_NOT_FOUND.
// Differences from Windows: no performance data blocks ("Global", "Costly", object indexes).
WIN32_INTERNAL Result<ValueData> QueryPerformanceData(std::u16string_view name);

}  // namespace win32::registry

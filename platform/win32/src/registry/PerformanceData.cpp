/*
 * Answers only "Counter 009", compared case-insensitively, with the counter text built on each
 * call.
 */
#include "registry/PerformanceData.h"

#include <cstring>

#include "base/text.h"
#include "pdh/PerfNames.h"

namespace win32::registry {

Result<ValueData> QueryPerformanceData(std::u16string_view name) {
    if (!EqualsAsciiNoCase(name, u"Counter 009")) {
        return Result<ValueData>::Fail(ERROR_FILE_NOT_FOUND);
    }
    const std::u16string text = pdh::EnglishCounterText();
    ValueData value;
    value.name = std::u16string(name);
    value.type = REG_MULTI_SZ;
    // The UTF-16 text is copied as raw bytes, two per code unit, without adding a terminator.
    value.data.resize(text.size() * sizeof(char16_t));
    std::memcpy(value.data.data(), text.data(), value.data.size());
    return Result<ValueData>::Ok(std::move(value));
}

}  // namespace win32::registry

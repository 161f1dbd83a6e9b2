#include "registry/PerformanceData.h"

#include <cstring>

#include "pdh/PerfNames.h"

namespace win32::registry {
namespace {

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char16_t c) {
            return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result<ValueData> QueryPerformanceData(std::u16string_view name) {
    if (!SameName(name, u"Counter 009")) {
        return Result<ValueData>::Fail(ERROR_FILE_NOT_FOUND);
    }
    const std::u16string text = pdh::EnglishCounterText();
    ValueData value;
    value.name = std::u16string(name);
    value.type = REG_MULTI_SZ;
    value.data.resize(text.size() * sizeof(char16_t));
    std::memcpy(value.data.data(), text.data(), value.data.size());
    return Result<ValueData>::Ok(std::move(value));
}

}  // namespace win32::registry

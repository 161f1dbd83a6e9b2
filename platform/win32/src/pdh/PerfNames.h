// The names of the performance objects and counters the layer serves, by index, in English
// (the registry's "Counter 009" text) and in the other language the machine can be set to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace win32::pdh {

// Windows' indexes of the names.
constexpr DWORD kIndexProcessorTime = 6;
constexpr DWORD kIndexWorkingSet = 180;
constexpr DWORD kIndexProcess = 230;
constexpr DWORD kIndexProcessor = 238;

// The REG_MULTI_SZ value "Counter 009": index and English name, alternating, each NUL-ended,
// then the final NUL.
WIN32_INTERNAL std::u16string EnglishCounterText();

// The name of an index in the machine's UI language.
WIN32_INTERNAL std::optional<std::u16string> LocalName(DWORD index);

// The index whose name in the machine's UI language equals `name` (without regard to ASCII case,
// as Windows compares counter names).
WIN32_INTERNAL std::optional<DWORD> LocalIndex(std::u16string_view name);

}  // namespace win32::pdh

// The runner's arguments for a vault that no longer matches the enrollment. The caller's extra
// text and the mismatched rule keys come from outside (a bus request, a downloaded vault), so
// they enter the command line only in a form the runner reads as intended: the extra text may
// name a category, a product event and a message id (each at most once, plain word characters,
// never the word "cleanup") and is rebuilt from those; the keys must be plain word characters.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace vault {

inline constexpr DWORD kErrorRefusedArguments = ERROR_INVALID_PARAMETER;

// "/mode:show /application_id:<id>", the rebuilt extra text, and
// " /environment_event:cacheinvalidate_<key>|<key>..." when there are keys, trimmed of blanks.
// 0, or 87 when the extra text or a key is refused (the arguments then unchanged).
DWORD BuildRunnerArguments(const std::u16string& applicationId, const std::u16string& extra,
                           const std::vector<std::u16string>& keys, std::u16string& arguments);

}  // namespace vault

// Environment blocks: "NAME=value" entries, each ended by a null, the block by another null.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "session/Token.h"

namespace win32 {

// The variables of a user's environment (over the caller's own when inherit is set).
WIN32_INTERNAL std::map<std::string, std::string> UserEnvironment(const TokenData* token,
                                                                  bool inherit);

// Reads a block as given to CreateProcessW: UTF-16 when unicode is set, else UTF-8. Fails with
// ERROR_INVALID_PARAMETER when the block is malformed.
WIN32_INTERNAL Result<std::vector<std::string>> ParseEnvironmentBlock(const void* block,
                                                                      bool unicode);

// The caller's environment as "NAME=value" texts.
WIN32_INTERNAL std::vector<std::string> CurrentEnvironment();

}  // namespace win32

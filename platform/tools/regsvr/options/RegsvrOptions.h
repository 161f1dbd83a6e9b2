// The command line of the regsvr tool, in the switches of Windows' own registration tool:
//   regsvr [/u] [/s] [/n] [/i[:text]] <library>
// Switches start with '/' or '-' and compare without regard to case. An argument starting with
// '/' that is not one of these switches is a path (Linux paths start with '/').
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "comserver/ServerRegistration.h"

namespace regsvr {

struct Options {
    comserver::ServerRegistration registration;
    bool silent = false;  // /s: no success line
};

// The options, or nothing (a usage error: unknown switch, no library or more than one, /n
// without /i, text after /i: that is not valid UTF-8), with what is wrong in `error`.
std::optional<Options> ParseOptions(const std::vector<std::string>& args,
                                    std::string* error = nullptr);

}  // namespace regsvr

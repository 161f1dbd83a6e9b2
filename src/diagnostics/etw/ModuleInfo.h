// The image that holds the logging code, as the event records name it: its folder (with the
// trailing separator) and its file version, found once per process.
#pragma once

#include <string>

namespace ETWLogging::internal {

struct ModuleInfo {
    std::u16string path;
    std::u16string folder;
    std::u16string version;
};

const ModuleInfo& ThisModuleInfo();

// A version "a,b,c,d" (four decimal numbers) as "a.b.c.d"; any other text unchanged.
std::u16string DottedVersion(const std::u16string& version);

}  // namespace ETWLogging::internal

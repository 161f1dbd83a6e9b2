// Installs the bus library on the test's machine as the platform's installer does: a signed
// copy in a folder named as the platform's install folder in the registry, where a module that
// binds the bus library itself finds it.
#pragma once

#include <string>

namespace brantocktest {

// True when the copy and its registry entry are in place.
bool InstallBusLibrary(const std::string& folder);

}  // namespace brantocktest

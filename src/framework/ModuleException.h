// The exception of the framework's library loading and bus binding steps. It is caught by the
// code that created the throwing object and never crosses a module entry or a C boundary.
#pragma once

#include <stdexcept>
#include <string>

namespace Ostrand {

class ModuleException : public std::runtime_error {
public:
    explicit ModuleException(const std::string& what) : std::runtime_error(what) {}
    explicit ModuleException(const char* what) : std::runtime_error(what) {}
};

}  // namespace Ostrand

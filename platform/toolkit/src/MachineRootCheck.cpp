#include "zeltool/MachineRootCheck.h"

#include <cstdlib>

#include "machine/MachineRoot.h"
#include "zeltool/Conventions.h"

namespace zeltool {

std::string MachineRootProblem() {
    const win32::Result<std::string> root = win32::MachineRoot();
    if (root.ok()) {
        return {};
    }
    const char* value = std::getenv("ZEL_MACHINE_ROOT");
    const std::string named = value == nullptr ? std::string() : " (" + Shortened(value, 200) + ")";
    std::string what;
    switch (root.error) {
        case ERROR_BAD_ENVIRONMENT:
            what = "ZEL_MACHINE_ROOT is not set";
            break;
        case ERROR_BAD_PATHNAME:
            what = "ZEL_MACHINE_ROOT" + named + " is not an absolute path";
            break;
        default:
            what = "ZEL_MACHINE_ROOT" + named + " is not an existing folder";
            break;
    }
    return what + "; it must name the folder of an emulated machine (an existing absolute folder)";
}

bool CheckMachineRoot(std::string_view tool) {
    const std::string problem = MachineRootProblem();
    if (problem.empty()) {
        return true;
    }
    Fail(tool, problem);
    return false;
}

}  // namespace zeltool

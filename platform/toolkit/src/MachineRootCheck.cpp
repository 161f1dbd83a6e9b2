/*
 * Explains, as one sentence a user can act on, why the emulated machine named by ZEL_MACHINE_ROOT
 * cannot be used. MachineRootProblem maps the error code of MachineRoot to a message and quotes
 * the variable's value. MachineProblem adds the check that the folder holds a set-up machine. An
 * empty string means no problem. The Check functions print any problem through Fail and return
 * whether the tool may go on.
 */
#include "zeltool/MachineRootCheck.h"

#include <cstdlib>

#include "machine/MachineRoot.h"
#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"

namespace zeltool {
namespace {

// Reports the problem, when there is one, as the tool's failure; true when there is none.
bool Usable(std::string_view tool, const std::string& problem) {
    // An empty problem string is the "no problem" signal shared by both Problem functions.
    if (problem.empty()) {
        return true;
    }
    Fail(tool, problem);
    return false;
}

}  // namespace

std::string MachineRootProblem() {
    // Only the error code tells the cases apart; the environment is read again below, just to
    // quote the value.
    const win32::Result<std::string> root = win32::MachineRoot();
    if (root.ok()) {
        return {};
    }
    const char* value = std::getenv("ZEL_MACHINE_ROOT");
    // The value, cut to 200 bytes, is quoted in parentheses, or left out when the variable is
    // unset.
    const std::string named = value == nullptr ? std::string() : " (" + Shortened(value, 200) + ")";
    std::string what;
    switch (root.error) {
        case ERROR_BAD_ENVIRONMENT:
            what = "ZEL_MACHINE_ROOT is not set";
            break;
        case ERROR_BAD_PATHNAME:
            what = "ZEL_MACHINE_ROOT" + named + " is not an absolute path";
            break;
        case ERROR_ACCESS_DENIED: {
            // Only a process running as root is refused so; the check names the part.
            std::string folder(value == nullptr ? "" : value);
            // Trailing slashes are removed but "/" alone is kept: "/srv/m//" becomes "/srv/m".
            while (folder.size() > 1 && folder.back() == '/') {
                folder.pop_back();
            }
            // Only the part the check names is used; its result is ignored, and an empty part
            // falls back to the whole folder.
            std::string part;
            (void)win32::CheckRootsMachineRoot(folder, &part);
            return "ZEL_MACHINE_ROOT" + named + " is a folder another user could change (" +
                   Shortened(part.empty() ? folder : part, 200) +
                   " is not root's alone); a program running as root takes only a machine root "
                   "that root alone may change, up to /";
        }
        default:
            what = "ZEL_MACHINE_ROOT" + named + " is not an existing folder";
            break;
    }
    // The access-denied case returned its own message above and never gets this suffix.
    return what + "; it must name the folder of an emulated machine (an existing absolute folder)";
}

bool CheckMachineRoot(std::string_view tool) {
    return Usable(tool, MachineRootProblem());
}

std::string MachineProblem() {
    if (std::string problem = MachineRootProblem(); !problem.empty()) {
        return problem;
    }
    const win32::Result<bool> holds = win32::MachineIsSetUp();
    if (holds.ok() && holds.value) {
        return {};
    }
    // MachineRoot is called again; it succeeded in MachineRootProblem, so the value is the
    // machine's folder.
    const std::string root = Shortened(win32::MachineRoot().value, 200);
    if (!holds.ok()) {
        return "cannot tell whether " + root + " is an emulated machine: error " +
               CodeText(CodeKind::Win32, holds.error);
    }
    // The check itself worked but found no machine in the folder.
    return root + " is not an emulated machine";
}

bool CheckMachine(std::string_view tool) {
    return Usable(tool, MachineProblem());
}

}  // namespace zeltool

// The one check of ZEL_MACHINE_ROOT for the tools and programs that need an emulated machine,
// with the one message they print when it is missing or unusable. (The start scripts print the
// same words from machine-root.sh.)
#pragma once

#include <string>
#include <string_view>

namespace zeltool {

// What is wrong with ZEL_MACHINE_ROOT, in the words every tool prints; empty when it names an
// existing absolute folder (the layer's own rule). For example: "ZEL_MACHINE_ROOT is not set;
// it must name the folder of an emulated machine (an existing absolute folder)".
std::string MachineRootProblem();

// Prints "<tool>: <problem>" on standard error when there is one; true when the root is usable.
bool CheckMachineRoot(std::string_view tool);

}  // namespace zeltool

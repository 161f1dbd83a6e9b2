// The one check of ZEL_MACHINE_ROOT for the tools and programs that need an emulated machine,
// with the one message they print when it is missing or unusable. (The start scripts print the
// same words from machine-root.sh.)
#pragma once

#include <string>
#include <string_view>

namespace zeltool {

// What is wrong with ZEL_MACHINE_ROOT, in the words every tool prints; empty when it names an
// existing absolute folder (the layer's own rule) which, for a program running as root, no
// other user may change, nor any folder above it. For example: "ZEL_MACHINE_ROOT is not set;
// it must name the folder of an emulated machine (an existing absolute folder)".
std::string MachineRootProblem();

// Prints "<tool>: <problem>" on standard error when there is one; true when the root is usable.
// For a command that writes: it sets the machine up where the folder holds none.
bool CheckMachineRoot(std::string_view tool);

// MachineRootProblem(), or, for a folder that holds no machine (no registry database),
// "<folder> is not an emulated machine"; empty when the root holds one.
std::string MachineProblem();

// For a command that only reads: prints "<tool>: <problem>" (MachineProblem) on standard error
// when there is one, so that nothing is made or copied into a folder that is not a machine;
// true when the root holds a machine.
bool CheckMachine(std::string_view tool);

}  // namespace zeltool

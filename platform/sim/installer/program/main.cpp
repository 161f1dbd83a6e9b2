// QnInst: the installer simulator. Records its run under the machine root (ZEL_MACHINE_ROOT)
// and ends with the exit code of its scenario (0 without one). A missing machine root, a record
// that cannot be written or a malformed scenario end the run with 70 and a message on stderr.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>

#include "installer/simulator/InstallerRun.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltool/ProgramFiles.h"

namespace {

constexpr char kUsage[] =
    "usage: QnInst [<argument>...]\n"
    "  The installer simulator: records its arguments, user and working folder as one JSON\n"
    "  line under $ZEL_MACHINE_ROOT and ends with the exit code of the machine's installer\n"
    "  scenario ({\"exit_code\": N}; 0 without one). Every argument is the run's own (the\n"
    "  installer's command line is not checked), but --help or --version alone.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: the scenario's, or 70 when the run cannot be recorded (the reason on standard\n"
    "error).\n";

constexpr zeltool::ToolSpec kTool{
    .name = "QnInst", .usage = kUsage, .syntax = zeltool::Syntax::Program};

constexpr int kCannotRecord = 70;

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    try {
        if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
            return *exit;
        }
        if (!zeltool::CheckMachineRoot(kTool.name)) {
            return kCannotRecord;
        }
        const char* root = std::getenv("ZEL_MACHINE_ROOT");
        installersim::Run run;
        for (int i = 1; i < argc; ++i) {
            run.arguments.emplace_back(argv[i]);
        }
        run.uid = ::getuid();
        char folder[PATH_MAX];
        run.workingFolder = ::getcwd(folder, sizeof folder) != nullptr ? folder : "";
        int exitCode = 0;
        if (!installersim::ScenarioExitCode(root, exitCode)) {
            zeltool::Fail(kTool.name, "the scenario is not {\"exit_code\": <integer>}");
            return kCannotRecord;
        }
        if (!installersim::AppendRun(root, run)) {
            zeltool::Fail(kTool.name, "cannot write the run record");
            return kCannotRecord;
        }
        return exitCode;
    } catch (...) {
        zeltool::Fail(kTool.name, "unexpected failure");
        return kCannotRecord;
    }
}

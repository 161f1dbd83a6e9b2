// QnInst: the installer simulator. Records its run under the machine root (ZEL_MACHINE_ROOT)
// and ends with the exit code of its scenario (0 without one). A missing machine root, a record
// that cannot be written or a malformed scenario end the run with 70 and a message on stderr.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>

#include "installer/simulator/InstallerRun.h"

int main(int argc, char** argv) {
    try {
        const char* root = std::getenv("ZEL_MACHINE_ROOT");
        if (root == nullptr || *root == '\0') {
            std::cerr << "QnInst: ZEL_MACHINE_ROOT is not set\n";
            return 70;
        }
        installersim::Run run;
        for (int i = 1; i < argc; ++i) {
            run.arguments.emplace_back(argv[i]);
        }
        run.uid = ::getuid();
        char folder[PATH_MAX];
        run.workingFolder = ::getcwd(folder, sizeof folder) != nullptr ? folder : "";
        int exitCode = 0;
        if (!installersim::ScenarioExitCode(root, exitCode)) {
            std::cerr << "QnInst: the scenario is not {\"exit_code\": <integer>}\n";
            return 70;
        }
        if (!installersim::AppendRun(root, run)) {
            std::cerr << "QnInst: cannot write the run record\n";
            return 70;
        }
        return exitCode;
    } catch (...) {
        return 70;
    }
}

// Moodwell: detects the state of the user's session once through the state publisher module,
// publishes it on the bus and ends. Takes no arguments. A run whose modules did not run says
// why in one line on standard error; its exit code is the state host's own.
#include <string>

#include <zeltext.h>

#include "programs/envhost/MoodwellEntry.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltool/ProgramFiles.h"

namespace {

constexpr char kUsage[] =
    "usage: Moodwell\n"
    "  The user-environment state host: runs the state publisher module of Moodwell.xml in\n"
    "  its install folder (HKLM\\Software\\Quillon\\ZEL, \"Install Dir\") once, which publishes\n"
    "  the state of the user's session on the bus of ZEL_MACHINE_ROOT. It takes no arguments.\n"
    "  Moodwell.xml names the module in the folder of the Moodwell that runs ($(App.Folder)):\n"
    "  run the install folder's copy (<Install Dir>/Moodwell). Another copy (the build's\n"
    "  bin/Moodwell) finds no module beside itself and fails (exit 1, error 126).\n"
    "  ZEL_LOG_STDERR=1 copies the log lines of level 3 and above to standard error,\n"
    "  ZEL_LOG_STDERR=all every line.\n"
    "  --help (or /?) or --version alone: this text, or the program's version record.\n"
    "Exit code: 0 (also when the install folder, its configuration or the module manager is\n"
    "missing: the reason is on standard error); 1 when the module manager refused to\n"
    "initialise or start the module (its status on standard error) or ZEL_MACHINE_ROOT is not\n"
    "usable; 2 for an argument.\n";

// The exit status of a run that failed.
constexpr int kRunFailed = 1;

constexpr zeltool::ToolSpec kTool{
    .name = "Moodwell", .usage = kUsage, .syntax = zeltool::Syntax::Program};

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    try {
        if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
            return *exit;
        }
        if (argc > 1) {
            return zeltool::UsageError(kTool, std::string("Moodwell takes no arguments, not ") +
                                                  zeltool::Shortened(argv[1]));
        }
        // Without its machine there is nothing to detect or publish on: the run fails.
        if (const std::string machineProblem = zeltool::MachineRootProblem();
            !machineProblem.empty()) {
            zeltool::Fail(kTool.name, machineProblem);
            return kRunFailed;
        }
        std::u16string failure;
        const int result = Quillon::ZEL::RunMoodwell({}, &failure);
        if (!failure.empty()) {
            zeltool::Fail(kTool.name,
                          zel::text::ToUtf8(failure, zel::text::Invalid::Replace).value_or(""));
        }
        // The module status (0x80000002 …) would reach the parent as its low byte, 2 for
        // MODULE_STATUS_UNSUCCESSFUL, which is the usage code: a failed run exits 1, its status
        // named on standard error.
        return result == 0 ? 0 : kRunFailed;
    } catch (...) {
        return kRunFailed;
    }
}

// TolvaneReg: registers or unregisters an application code (see RegistrarEntry.h). The
// arguments are taken as UTF-8 and handed on as UTF-16. A run that fails says why in one line
// on standard error; its exit code is the registrar's own.
#include <cstdio>
#include <string>
#include <vector>

#include <zeltext.h>

#include "programs/registrar/CommandLineOptions.h"
#include "programs/registrar/RegistrarEntry.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltool/ProgramFiles.h"

namespace {

// The option table's lines ("name - description", each ended by CR LF), as the usage gives them:
// "  /name - description", each ended by a newline.
std::string OptionLines() {
    const std::string table =
        zel::text::ToUtf8(CommandLineOptions::Registrar().usage(), zel::text::Invalid::Replace)
            .value_or("");
    std::string lines;
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find("\r\n", start);
        end = end == std::string::npos ? table.size() : end;
        lines += "  /" + table.substr(start, end - start) + "\n";
        start = end + 2;
    }
    return lines;
}

// The usage: the forms (as installers and the demo write them), the option table's lines and the
// exit codes.
const std::string& Usage() {
    static const std::string usage = [] {
        return "usage: TolvaneReg /register=<code> | /unregister=<code> | /?\n"
               "  (\"-\" may stand for \"/\"; option names are case-sensitive)\n" +
               OptionLines() +
               "  The application registry is appregistry.dat in the common program files\n"
               "  folder's Quillon/TLVKIT, on the machine named by ZEL_MACHINE_ROOT.\n"
               "  --help (or /?) or --version alone: this text, or the program's version record.\n"
               "Exit code: 0 done, 1 failed (the reason on standard error).\n";
    }();
    return usage;
}

constexpr int kFailure = 1;

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    try {
        const zeltool::ToolSpec tool{
            .name = "TolvaneReg", .usage = Usage(), .syntax = zeltool::Syntax::Program};
        if (auto exit = zeltool::HandleConventions(tool, argc, argv)) {
            return *exit;
        }
        std::vector<std::u16string> arguments;
        for (int i = 0; i < argc; ++i) {
            auto argument = zel::text::ToUtf16(argv[i], zel::text::Invalid::Refuse);
            if (!argument) {
                // An argument that is not text is no code.
                return zeltool::Fail(tool.name,
                                     "argument " + std::to_string(i) + " is not UTF-8 text");
            }
            arguments.push_back(std::move(*argument));
        }
        const std::vector<std::u16string> options(arguments.begin() + 1, arguments.end());
        if (options.size() == 1 && (options[0] == u"-?" || options[0] == u"/?")) {
            std::fputs(Usage().c_str(), stdout);
            std::fflush(stdout);
        }
        const std::string machineProblem = zeltool::MachineRootProblem();
        RegistrarAPI api;
        const Registrar::Outcome outcome = Registrar::Execute(
            options, api, std::make_shared<Messaging::FileIO>(), *Ambertide::SystemClock());
        if (outcome.exitCode != 0) {
            // A well-formed request on a machine that is not there fails for the machine.
            zeltool::Fail(tool.name, !machineProblem.empty() && outcome.request ? machineProblem
                                                                                : outcome.reason);
        }
        return outcome.exitCode;
    } catch (...) {
        return kFailure;
    }
}

// hobrin: serves one message request of the product's triggers. The arguments after the
// program path, joined by single blanks, are the request's command line. A run that fails says
// why in one line on standard error; its exit code is the runner's own.
#include <cstdio>
#include <string>

#include <zeltext.h>

#include "diagnostics/ETWLogging.h"
#include "messaging/params/MessagingParams.h"
#include "programs/runner/RunnerEntry.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltool/ProgramFiles.h"

namespace {

constexpr char kUsage[] =
    "usage: hobrin /application_id:<id> [/mode:get|show|cleanup] [/message_id:<id>]\n"
    "              [/product_event:<event>] [/category_name:<name>]\n"
    "              [/environment_event:<event>]\n"
    "       hobrin cleanup\n"
    "  Serves one message request: hands it to the sequencer on the alert-manager track, or\n"
    "  fetches it on the legacy track, as the application's policy says. A queued request is a\n"
    "  success. The machine is that of ZEL_MACHINE_ROOT; only root may run it (another user\n"
    "  is refused at once).\n"
    "  ZEL_LOG_STDERR=1 copies the log lines of level 3 and above to standard error,\n"
    "  ZEL_LOG_STDERR=all every line.\n"
    "  --help (or /?) or --version alone: this text, or the program's version record.\n"
    "Exit code: 0 served or queued, 255 (-1) failed, with the reason on standard error.\n";

constexpr zeltool::ToolSpec kTool{
    .name = "hobrin", .usage = kUsage, .syntax = zeltool::Syntax::Program};

// Whether the runner takes the command line (a cleanup, or one naming an application), without
// a log line of its own: for such a line a machine that is not there is the failure's reason.
bool TakesCommandLine(const std::u16string& line) {
    using Messaging::MessagingParams;
    const auto application =
        MessagingParams::FindOptionValue(line, MessagingParams::kApplicationIdOption);
    return MessagingParams::IsCleanupLine(line) || (application && !application->empty());
}

// Why the run failed: a machine that is not there, else the run's last error line.
std::string FailureReason(const std::u16string& line, const std::string& machineProblem) {
    if (!machineProblem.empty() && TakesCommandLine(line)) {
        return machineProblem;
    }
    const std::u16string reason = ETWLogging::LastFailureReason();
    if (reason.empty()) {
        return "the request failed (ZEL_LOG_STDERR=all shows its log lines)";
    }
    return zel::text::ToUtf8(reason, zel::text::Invalid::Replace).value_or(std::string());
}

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    try {
        if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
            return *exit;
        }
        std::string line;
        for (int i = 1; i < argc; ++i) {
            if (i > 1) {
                line += ' ';
            }
            line += argv[i];
        }
        // Bytes that are not UTF-8 are kept visible rather than dropping the whole line.
        std::u16string commandLine =
            zel::text::ToUtf16(line, zel::text::Invalid::Replace).value_or(u"");
        const std::string machineProblem = zeltool::MachineRootProblem();
        ETWLogging::KeepFailureReason(ETWLogging::LevelError);
        const int result = wWinMain(nullptr, nullptr, commandLine.data(), 0);
        // A request the legacy track took over names why the first track gave it up, also
        // when the legacy track served it (the exit code stays the run's own).
        const std::string fallback =
            zel::text::ToUtf8(Quillon::ZEL::ProgramFallbackReason(), zel::text::Invalid::Replace)
                .value_or(std::string());
        if (result != 0) {
            const std::string reason = FailureReason(commandLine, machineProblem);
            zeltool::Fail(kTool.name,
                          fallback.empty() ? reason : fallback + "; the legacy track: " + reason);
        } else if (!fallback.empty()) {
            std::fprintf(stderr, "%s: %s; the legacy track served the request\n",
                         std::string(kTool.name).c_str(), fallback.c_str());
        }
        return result;
    } catch (...) {
        return -1;
    }
}

// zel-envcheck [ROUNDS]: runs the user-environment check ROUNDS times (default 1) as the
// retrieval module does: subscribed to the state message from the console user's new connections,
// it starts Moodwell from the install folder in the user's session and waits for its state. Prints
// one line per round: "state=<code> <state text>" and, when the round failed, " error=<text>". Exit
// code 0, 1 when the bus cannot be reached, 2 for a bad argument.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zeltext.h>

#include "framework/bus/MessageBusClient.h"
#include "modules/retrieval/userenvcheck/CUserEnvCheck.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "messaging/json/MessageNames.h"
#include "zeltool/ProgramFiles.h"

namespace {

constexpr char kUsage[] =
    "usage: zel-envcheck [ROUNDS]\n"
    "  Runs the user-environment check ROUNDS times (1 to 10000, default 1) as the retrieval\n"
    "  module does: it starts Moodwell from the install folder in the user's session and waits\n"
    "  for the state it publishes on the bus of ZEL_MACHINE_ROOT. Prints one line per round:\n"
    "  \"state=<code> <text>\" and \" error=<text>\" when the round failed.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 done, 1 the bus cannot be reached, 2 usage.\n";

constexpr zeltool::ToolSpec kTool{.name = "zel-envcheck", .usage = kUsage};

std::string Narrow(const std::u16string& text) {
    return zel::text::ToUtf8(text, zel::text::Invalid::Replace).value_or("");
}

int Run(int rounds) {
    Quillon::ZEL::CUserEnvCheck& check = Quillon::ZEL::ProcessUserEnvCheck();
    auto client = Ostrand::MessageBusClient::getInstance();
    if (!client) {
        std::fprintf(stderr, "zel-envcheck: cannot reach the machine's bus\n");
        return 1;
    }
    // Each round subscribes to the state from the console user alone and unsubscribes after.
    const std::u16string name = Messaging::MessageName::kUserEnvironmentCheckDone;
    check.SetListener(Quillon::ZEL::UserEnvStateListener{
        [&](DWORD uid) {
            return client->subscribeFromUser(
                       name, name, uid, [&check](const std::shared_ptr<Ostrand::Message>& message) {
                           check.OnUserEnvCheckMsg(*message);
                           return Ostrand::ModuleStatus{0};
                       }) == 0;
        },
        [&] { client->unsubscribe(name); }});
    for (int round = 0; round < rounds; ++round) {
        std::u16string errorText;
        check.SetStateCode(0);
        check.CanRun(errorText, [&check] { return check.GetStateCode() == 0 ? TRUE : FALSE; });
        const INT32 code = check.GetStateCode();
        std::string line = "state=" + std::to_string(code) + " " +
                           (code == 0 ? std::string("(nothing blocks)")
                                      : Narrow(Quillon::ZEL::UserEnvStateText(code)));
        if (!errorText.empty()) {
            line += " error=" + Narrow(errorText);
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    check.SetListener({});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    try {
        if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
            return *exit;
        }
        int rounds = 1;
        if (argc > 2) {
            return zeltool::UsageError(kTool, "one argument at most: the number of rounds");
        }
        if (argc == 2) {
            const auto value = zeltool::WholeNumber(argv[1], 1, 10000);
            if (!value) {
                return zeltool::UsageError(kTool, "ROUNDS is a number from 1 to 10000, not " +
                                                      zeltool::Shortened(argv[1]));
            }
            rounds = static_cast<int>(*value);
        }
        // It only reads: a folder that holds no machine is named as such.
        if (!zeltool::CheckMachine(kTool.name)) {
            return zeltool::kExitFailure;
        }
        return Run(rounds);
    } catch (...) {
        std::fprintf(stderr, "zel-envcheck: unexpected failure\n");
        return 1;
    }
}

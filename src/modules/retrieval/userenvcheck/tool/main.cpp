// zel-envcheck [ROUNDS]: runs the user-environment check ROUNDS times (default 1) as the
// retrieval module does: subscribed to the state message on the machine's bus, it starts Moodwell
// from the install folder in the user's session and waits for its state. Prints one line per
// round: "state=<code> <state text>" and, when the round failed, " error=<text>". Exit code 0,
// 1 when the bus cannot be reached, 2 for a bad argument.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zeltext.h>

#include "framework/bus/MessageBusClient.h"
#include "modules/retrieval/userenvcheck/CUserEnvCheck.h"

namespace {

std::string Narrow(const std::u16string& text) {
    return zel::text::ToUtf8(text, zel::text::Invalid::Replace).value_or("");
}

int Run(int rounds) {
    Quillon::ZEL::CUserEnvCheck& check = Quillon::ZEL::ProcessUserEnvCheck();
    auto client = Ostrand::MessageBusClient::getInstance();
    if (!client || client->subscribe(u"LoggedInUserEnvironmentCheck.Done",
                                     [&check](const std::shared_ptr<Ostrand::Message>& message) {
                                         check.OnUserEnvCheckMsg(*message);
                                         return Ostrand::ModuleStatus{0};
                                     }) != 0) {
        std::fprintf(stderr, "zel-envcheck: cannot subscribe on the machine's bus\n");
        return 1;
    }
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
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        int rounds = 1;
        if (argc > 2) {
            std::fprintf(stderr, "usage: zel-envcheck [ROUNDS]\n");
            return 2;
        }
        if (argc == 2) {
            char* end = nullptr;
            const long value = std::strtol(argv[1], &end, 10);
            if (end == argv[1] || *end != '\0' || value < 1 || value > 10000) {
                std::fprintf(stderr, "zel-envcheck: ROUNDS is a number from 1 to 10000\n");
                return 2;
            }
            rounds = static_cast<int>(value);
        }
        return Run(rounds);
    } catch (...) {
        std::fprintf(stderr, "zel-envcheck: unexpected failure\n");
        return 1;
    }
}

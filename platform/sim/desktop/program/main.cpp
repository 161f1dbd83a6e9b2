// zel-desktop-sim: the desktop simulator on the X display named by DISPLAY.
//   zel-desktop-sim wm                  the window manager; one command per stdin line (see
//                                       WindowManager.h), one answer line each
//   zel-desktop-sim app <window>...     opens the described windows (see AppWindows.h), prints
//                                       "window <id>" for each; stdin "destroy <n>" closes the
//                                       n-th
// Both print "ready" once set up and live until stdin closes. Exit code: 0, 1 failure, 2 usage.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "desktop/simulator/AppWindows.h"
#include "desktop/simulator/WindowManager.h"
#include "zeltool/Conventions.h"

namespace {

constexpr char kUsage[] =
    "usage: zel-desktop-sim wm\n"
    "       zel-desktop-sim app <window>...\n"
    "  wm   the window manager of the X display named by DISPLAY; one command per input line\n"
    "       and one answer line each\n"
    "  app  opens the described windows (class=,title=,geometry=WxH+X+Y,type=,states=,\n"
    "       iconic=1,machine=,pid=), prints \"window <id>\" for each; \"destroy <n>\" on the\n"
    "       input closes the n-th\n"
    "  Both print \"ready\" once set up and live until their input closes.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::ToolSpec kTool{.name = "zel-desktop-sim", .usage = kUsage};

int Fail(const std::string& message) {
    return zeltool::Fail(kTool.name, message);
}

void Answer(const std::string& line) {
    std::cout << line << std::endl;
}

int RunWm() {
    desktopsim::WindowManager wm;
    if (!wm.ok()) {
        return Fail("cannot open the display");
    }
    Answer("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        Answer(wm.Run(line));
    }
    return 0;
}

int RunApp(int argc, char** argv) {
    desktopsim::AppWindows app;
    if (!app.ok()) {
        return Fail("cannot open the display");
    }
    for (int i = 2; i < argc; ++i) {
        std::string error;
        const auto window = app.Open(argv[i], &error);
        if (window == 0) {
            return Fail(error);
        }
        Answer("window " + std::to_string(window));
    }
    Answer("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        size_t index = 0;
        if (std::sscanf(line.c_str(), "destroy %zu", &index) == 1 && app.Destroy(index)) {
            Answer("ok");
        } else {
            Answer("error " + line);
        }
    }
    return 0;
}

int Run(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "wm" && argc == 2) {
        return RunWm();
    }
    if (verb == "app") {
        return RunApp(argc, argv);
    }
    return zeltool::UsageError(kTool, verb == "wm"   ? "wm takes no arguments"
                                      : verb.empty() ? "no verb given"
                                                     : "unknown verb " + zeltool::Shortened(verb));
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}

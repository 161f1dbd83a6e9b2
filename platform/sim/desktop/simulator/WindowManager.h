// A scripted window manager: it lists every top-level window created on the display
// (_NET_CLIENT_LIST in creation order, _NET_CLIENT_LIST_STACKING bottom to top), keeps
// _NET_ACTIVE_WINDOW and _NET_SUPPORTING_WM_CHECK, and changes focus, stacking, minimised state,
// the screen saver and the monitors only when told. It draws no frames and never reparents.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace desktopsim {

class WindowManager {
public:
    // Connects to DISPLAY; ok() is false when that fails.
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool ok() const { return display_ != nullptr; }

    // Runs one command line and answers "ok" or "error <reason>":
    //   sync | activate <id> | raise <id> | iconify <id> | screensaver on|off
    //   monitor <name> <x> <y> <width> <height> [primary] | unmonitor <name>
    // and "screensaver timeout" answers "ok <seconds>": the idle time after which the server
    // starts its screen saver on its own (0: never).
    std::string Run(const std::string& command);

private:
    void Drain();
    void Publish();
    bool Known(Window window) const;
    void Raise(Window window);

    Display* display_ = nullptr;
    Window root_ = 0;
    Window check_ = 0;
    std::vector<Window> clients_;   // creation order
    std::vector<Window> stacking_;  // bottom first
    Window active_ = 0;
};

}  // namespace desktopsim

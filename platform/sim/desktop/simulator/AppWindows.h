// An application's top-level windows, opened as a test describes them. One description per
// window, comma-separated key=value pairs:
//   class=<WM_CLASS class>  title=<title>  geometry=<w>x<h>+<x>+<y>  border=<pixels>
//   type=normal|dialog|desktop|dock|utility|toolbar|splash|none
//   states=<names of _NET_WM_STATE_* joined by ':', e.g. fullscreen:skip_taskbar>
//   iconic=1 (WM_STATE iconic, never mapped)  machine=<WM_CLIENT_MACHINE>  pid=<n>|none
// By default a window is normal, mapped, and carries this process's pid and this host's name.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace desktopsim {

class AppWindows {
public:
    AppWindows();
    ~AppWindows();
    AppWindows(const AppWindows&) = delete;
    AppWindows& operator=(const AppWindows&) = delete;

    bool ok() const { return display_ != nullptr; }

    // Opens one window; empty and the reason in *error when the description is bad.
    Window Open(const std::string& description, std::string* error);
    // Destroys the window opened n-th (from 0).
    bool Destroy(size_t index);

private:
    Display* display_ = nullptr;
    std::vector<Window> windows_;
};

}  // namespace desktopsim

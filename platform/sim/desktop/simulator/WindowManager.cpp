/*
 * A scripted window manager over one Xlib connection. The constructor advertises a check window
 * and the supported hints on the root, then listens for the root's substructure events. Each Run
 * first calls Drain, which folds pending CreateNotify and DestroyNotify events into clients_ and
 * stacking_, so a command sees windows created before it. Window commands edit _NET_WM_STATE and
 * WM_STATE, map, unmap or raise the window and set active_; Publish then rewrites the root's
 * client lists and active window from those members. Screen-saver and monitor commands go straight
 * to the server and leave the lists alone.
 */
#include "desktop/simulator/WindowManager.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "desktop/simulator/XAtoms.h"

namespace desktopsim {
namespace {

// ICCCM WM_STATE values; the second element written with them is the icon window, 0 here.
constexpr unsigned long kNormalState = 1;
constexpr unsigned long kIconicState = 3;

// Erases every copy of window; a window that is absent leaves the vector unchanged.
void Remove(std::vector<Window>* windows, Window window) {
    windows->erase(std::remove(windows->begin(), windows->end(), window), windows->end());
}

// Installed process-wide, so an error from any request on this connection is dropped instead of
// ending the process.
int IgnoreErrors(Display*, XErrorEvent*) {
    return 0;  // a window may vanish between an event and the request about it
}

}  // namespace

WindowManager::WindowManager() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
        return;
    }
    XSetErrorHandler(&IgnoreErrors);
    root_ = DefaultRootWindow(display_);
    // A 1x1 window placed off screen at -10,-10 and never mapped here; it only carries the check
    // property and the manager's name.
    check_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
    // The check window already exists at this point, so its own CreateNotify is not delivered;
    // Drain also skips it by id.
    XSelectInput(display_, root_, SubstructureNotifyMask);
    // The check property must appear on both the root and the check window itself, each pointing
    // to check_.
    for (Window window : {root_, check_}) {
        SetLongs(display_, window, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {check_});
    }
    SetBytes(display_, check_, "_NET_WM_NAME", AtomOf(display_, "UTF8_STRING"), "zel-desktop-sim");
    std::vector<unsigned long> supported;
    for (const char* name :
         {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_WM_STATE",
          "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE", "_NET_WM_PID"}) {
        supported.push_back(AtomOf(display_, name));
    }
    SetLongs(display_, root_, "_NET_SUPPORTED", XA_ATOM, supported);
    // Publishes empty lists and active window 0 right away, so clients find the properties before
    // any window exists.
    Publish();
}

WindowManager::~WindowManager() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

// Linear search; clients_ and stacking_ always hold the same windows, in different orders.
bool WindowManager::Known(Window window) const {
    return std::find(clients_.begin(), clients_.end(), window) != clients_.end();
}

void WindowManager::Publish() {
    SetLongs(display_, root_, "_NET_CLIENT_LIST", XA_WINDOW,
             std::vector<unsigned long>(clients_.begin(), clients_.end()));
    SetLongs(display_, root_, "_NET_CLIENT_LIST_STACKING", XA_WINDOW,
             std::vector<unsigned long>(stacking_.begin(), stacking_.end()));
    SetLongs(display_, root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, {active_});
    // Waits until the server has applied the property changes, so a client reading them after "ok"
    // sees the new values.
    XSync(display_, False);
}

void WindowManager::Drain() {
    // The round trip queues every event the server sent before it, so XPending counts them.
    XSync(display_, False);
    bool changed = false;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // Only direct children of the root that are not override-redirect, are not the check
        // window and are not yet listed become clients; a new client goes to the top of the
        // stacking order.
        if (event.type == CreateNotify && event.xcreatewindow.parent == root_ &&
            !event.xcreatewindow.override_redirect && event.xcreatewindow.window != check_ &&
            !Known(event.xcreatewindow.window)) {
            clients_.push_back(event.xcreatewindow.window);
            stacking_.push_back(event.xcreatewindow.window);
            changed = true;
        } else if (event.type == DestroyNotify && Known(event.xdestroywindow.window)) {
            Remove(&clients_, event.xdestroywindow.window);
            Remove(&stacking_, event.xdestroywindow.window);
            if (active_ == event.xdestroywindow.window) {
                active_ = 0;
            }
            changed = true;
        }
    }
    // Publish runs once per batch of events, not once per event.
    if (changed) {
        Publish();
    }
}

void WindowManager::Raise(Window window) {
    Remove(&stacking_, window);
    stacking_.push_back(window);
    XRaiseWindow(display_, window);
}

std::string WindowManager::Run(const std::string& command) {
    // Drains first, so an id created just before this command is already known.
    Drain();
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    if (verb == "sync") {
        return "ok";
    }
    if (verb == "screensaver") {
        std::string mode;
        words >> mode;
        if (mode == "timeout") {
            // What the server starts the saver after on its own (0: never).
            int timeout = 0;
            int interval = 0;
            int blanking = 0;
            int exposures = 0;
            XGetScreenSaver(display_, &timeout, &interval, &blanking, &exposures);
            return "ok " + std::to_string(timeout);
        }
        if (mode != "on" && mode != "off") {
            return "error screensaver on|off|timeout";
        }
        // "on" starts the saver at once; "off" resets it and restarts the idle timer.
        XForceScreenSaver(display_, mode == "on" ? ScreenSaverActive : ScreenSaverReset);
        XSync(display_, False);
        return "ok";
    }
    if (verb == "monitor" || verb == "unmonitor") {
        std::string name;
        words >> name;
        if (name.empty()) {
            return "error monitor name";
        }
        if (verb == "unmonitor") {
            // AtomOf interns the name, so deleting an unknown monitor still sends a request, which
            // the error handler then swallows.
            XRRDeleteMonitor(display_, root_, AtomOf(display_, name));
            XSync(display_, False);
            return "ok";
        }
        XRRMonitorInfo monitor{};
        std::string primary;
        // All four numbers are required; "monitor left 0 0 1920" fails here.
        if (!(words >> monitor.x >> monitor.y >> monitor.width >> monitor.height)) {
            return "error monitor <name> <x> <y> <width> <height> [primary]";
        }
        words >> primary;
        monitor.name = AtomOf(display_, name);
        monitor.primary = primary == "primary";
        monitor.automatic = False;
        monitor.noutput = 0;
        // The physical size is a quarter of the pixel size, so 1920x1080 is reported as 480x270
        // mm.
        monitor.mwidth = monitor.width / 4;
        monitor.mheight = monitor.height / 4;
        XRRSetMonitor(display_, root_, &monitor);
        XSync(display_, False);
        return "ok";
    }
    unsigned long id = 0;
    // The id is read in decimal and must be a listed client; "raise abc" or an override-redirect
    // window's id answers "error unknown window".
    if (!(words >> id) || !Known(id)) {
        return "error unknown window";
    }
    const Window window = id;
    const Atom hidden = AtomOf(display_, "_NET_WM_STATE_HIDDEN");
    // Read before the verb is checked; raise leaves the states untouched.
    auto states = GetLongs(display_, window, "_NET_WM_STATE", XA_ATOM);
    if (verb == "raise") {
        Raise(window);
    } else if (verb == "activate") {
        // The properties change before the window is mapped, so a client seeing the map already
        // sees it as normal and not hidden.
        states.erase(std::remove(states.begin(), states.end(), hidden), states.end());
        SetLongs(display_, window, "_NET_WM_STATE", XA_ATOM, states);
        SetLongs(display_, window, "WM_STATE", AtomOf(display_, "WM_STATE"), {kNormalState, 0});
        XMapWindow(display_, window);
        Raise(window);
        active_ = window;
    } else if (verb == "iconify") {
        // The hidden state is added only once, so iconifying twice leaves one copy.
        if (std::find(states.begin(), states.end(), hidden) == states.end()) {
            states.push_back(hidden);
        }
        SetLongs(display_, window, "_NET_WM_STATE", XA_ATOM, states);
        SetLongs(display_, window, "WM_STATE", AtomOf(display_, "WM_STATE"), {kIconicState, 0});
        XUnmapWindow(display_, window);
        // An iconified window cannot stay active; active_ becomes 0.
        if (active_ == window) {
            active_ = 0;
        }
    } else {
        return "error unknown command";
    }
    // Every successful window command republishes, even when Drain saw no events.
    Publish();
    return "ok";
}

}  // namespace desktopsim

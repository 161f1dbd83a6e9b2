// The connection to the user's X server (DISPLAY, XAUTHORITY). One connection per process,
// opened on first use and again after the server was lost or DISPLAY changed; every use holds
// its lock, so the window functions may be called from any thread. A lost server never ends
// the process: the connection is marked lost and the next call connects anew.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"

namespace win32::desktop {

// A locked use of the connection. display() is null when no server is reachable.
class XSession {
public:
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name);
    // True once the server went away during this use.
    bool lost() const;

    // Runs an X request and reports whether the server refused it (BadWindow …) or was lost.
    template <typename Fn>
    bool Trapped(Fn&& fn) {
        BeginTrap();
        fn();
        return EndTrap();
    }

    // A property of a window as 32-bit items (CARDINAL, WINDOW, ATOM): Fail(1400) when the
    // window is gone, Ok and empty when the property is missing.
    Result<std::vector<unsigned long>> Longs(Window window, const char* property, Atom type);
    // A property as bytes (STRING, UTF8_STRING): as Longs.
    Result<std::string> Bytes(Window window, const char* property, Atom type);

private:
    void BeginTrap();
    bool EndTrap();  // true when an error came or the server was lost
    Result<unsigned char*> Raw(Window window, Atom property, Atom type, int format,
                               unsigned long* items);

    std::unique_lock<std::mutex> lock_;
    Display* display_ = nullptr;
};

}  // namespace win32::desktop

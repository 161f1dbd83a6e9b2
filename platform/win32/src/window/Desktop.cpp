/*
 * Answers the window functions' questions about X11 top-level windows by reading EWMH and ICCCM
 * properties through XSession. Each query function opens its own XSession and first checks for a
 * display. Without one it answers 0, ERROR_NOT_READY or ERROR_INVALID_WINDOW_HANDLE, depending on
 * the function. Attribute reads run inside x.Trapped, and after a failure x.lost() tells a dropped
 * connection from a window that is gone. Window ids become HWND values bit for bit and back.
 */
#include "window/Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <algorithm>

#include "window/XConnection.h"
#include "winuser.h"

namespace win32::desktop {
namespace {

constexpr long kIconicState = 3;  // ICCCM WM_STATE

template <typename T>
Result<T> NoDisplay() {
    return Result<T>::Fail(ERROR_NOT_READY);
}

template <typename T>
Result<T> Gone() {
    return Result<T>::Fail(ERROR_INVALID_WINDOW_HANDLE);
}

bool Contains(const std::vector<unsigned long>& values, Atom atom) {
    return std::find(values.begin(), values.end(), atom) != values.end();
}

// The first value of a property, or 0 when the read failed or the property is empty.
WindowId FirstOrZero(const Result<std::vector<unsigned long>>& values) {
    return values.ok() && !values.value.empty() ? values.value.front() : 0;
}

Result<XWindowAttributes> Attributes(XSession& x, WindowId window) {
    XWindowAttributes attributes{};
    Status status = 0;
    // A null display or window 0 counts here as a gone window, not as a missing display.
    if (x.display() == nullptr || window == 0) {
        return Gone<XWindowAttributes>();
    }
    const bool failed =
        x.Trapped([&] { status = XGetWindowAttributes(x.display(), window, &attributes); });
    if (failed || status == 0) {
        // A zero status or a trapped error is ERROR_NOT_READY if the connection dropped, else
        // ERROR_INVALID_WINDOW_HANDLE.
        return x.lost() ? NoDisplay<XWindowAttributes>() : Gone<XWindowAttributes>();
    }
    return Result<XWindowAttributes>::Ok(attributes);
}

// Starts from the default screen's size and takes the first RandR monitor marked primary instead;
// e.g. a primary 1280x1024 at 1920,0 gives {1920, 0, 3200, 1024}.
RECT PrimaryMonitor(XSession& x) {
    Screen* screen = DefaultScreenOfDisplay(x.display());
    RECT rect{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
    int count = 0;
    // True asks for active monitors only; the list is freed before returning.
    XRRMonitorInfo* monitors = XRRGetMonitors(x.display(), x.root(), True, &count);
    for (int i = 0; monitors != nullptr && i < count; ++i) {
        if (monitors[i].primary) {
            rect = RECT{monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width,
                        monitors[i].y + monitors[i].height};
            break;
        }
    }
    if (monitors != nullptr) {
        XRRFreeMonitors(monitors);
    }
    return rect;
}

}  // namespace

HWND ToHwnd(WindowId id) {
    // The window id travels in the pointer's bits, and FromHwnd reverses it.
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
}

WindowId FromHwnd(HWND window) {
    return static_cast<WindowId>(reinterpret_cast<uintptr_t>(window));
}

WindowId DesktopRoot() {
    XSession x;
    return x.display() == nullptr ? 0 : x.root();
}

WindowId ActiveWindow() {
    XSession x;
    if (x.display() == nullptr) {
        return 0;
    }
    // 0 when the property is missing, empty or unreadable.
    return FirstOrZero(x.Longs(x.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW));
}

WindowId ShellWindow() {
    XSession x;
    if (x.display() == nullptr) {
        return 0;
    }
    auto clients = x.Longs(x.root(), "_NET_CLIENT_LIST", XA_WINDOW);
    if (!clients.ok()) {
        return 0;
    }
    // Returns the first client whose type list holds DESKTOP anywhere; clients whose type cannot
    // be read are passed over.
    const Atom desktop = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    for (WindowId window : clients.value) {
        auto types = x.Longs(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        if (types.ok() && Contains(types.value, desktop)) {
            return window;
        }
    }
    return 0;
}

Result<std::vector<WindowId>> TopLevelWindows() {
    using R = Result<std::vector<WindowId>>;
    XSession x;
    if (x.display() == nullptr) {
        return NoDisplay<std::vector<WindowId>>();
    }
    // A failed read fails the call without falling back; only an empty stacking list falls back to
    // _NET_CLIENT_LIST.
    auto stacking = x.Longs(x.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (!stacking.ok()) {
        return R::Fail(stacking.error);
    }
    if (!stacking.value.empty()) {
        // EWMH stacking runs bottom to top, so reversing it puts the top window first.
        return R::Ok(std::vector<WindowId>(stacking.value.rbegin(), stacking.value.rend()));
    }
    auto clients = x.Longs(x.root(), "_NET_CLIENT_LIST", XA_WINDOW);
    if (!clients.ok()) {
        return R::Fail(clients.error);
    }
    return R::Ok(std::vector<WindowId>(clients.value.begin(), clients.value.end()));
}

Result<RECT> WindowRect(WindowId window) {
    XSession x;
    auto attributes = Attributes(x, window);
    if (!attributes.ok()) {
        return Result<RECT>::Fail(attributes.error);
    }
    // The root reports the primary monitor, not its own size.
    if (window == x.root()) {
        return Result<RECT>::Ok(PrimaryMonitor(x));
    }
    int left = 0;
    int top = 0;
    Window child = 0;
    // Translating 0,0 to the root gives the inner top-left corner, and the border is added on each
    // side; e.g. at 100,50, 200x100, border 1, the rect is {99, 49, 301, 151}.
    const bool failed = x.Trapped(
        [&] { XTranslateCoordinates(x.display(), window, x.root(), 0, 0, &left, &top, &child); });
    if (failed) {
        return Gone<RECT>();
    }
    const int border = attributes->border_width;
    RECT rect{left - border, top - border, left + attributes->width + border,
              top + attributes->height + border};
    // A frame the window manager draws around the window counts, as on Windows.
    auto extents = x.Longs(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    // The extents are left, right, top, bottom; any other count is ignored.
    if (extents.ok() && extents->size() == 4) {
        rect.left -= static_cast<LONG>((*extents)[0]);
        rect.right += static_cast<LONG>((*extents)[1]);
        rect.top -= static_cast<LONG>((*extents)[2]);
        rect.bottom += static_cast<LONG>((*extents)[3]);
    }
    return Result<RECT>::Ok(rect);
}

Result<RECT> ClientRect(WindowId window) {
    XSession x;
    auto attributes = Attributes(x, window);
    if (!attributes.ok()) {
        return Result<RECT>::Fail(attributes.error);
    }
    // Origin 0,0 and the window's own size, so the border and frame are left out.
    return Result<RECT>::Ok(RECT{0, 0, attributes->width, attributes->height});
}

Result<std::string> ClassName(WindowId window) {
    XSession x;
    if (x.display() == nullptr || window == 0) {
        return Gone<std::string>();
    }
    auto wmClass = x.Bytes(window, "WM_CLASS", XA_STRING);
    if (!wmClass.ok()) {
        return wmClass;
    }
    // WM_CLASS is "instance\0class\0".
    const auto nul = wmClass->find('\0');
    if (nul == std::string::npos) {
        return Result<std::string>::Fail(ERROR_NOT_FOUND);
    }
    // Keeps only the part after the first NUL; e.g. "xterm\0XTerm\0" gives "XTerm".
    std::string className = wmClass->substr(nul + 1);
    const auto end = className.find('\0');
    if (end != std::string::npos) {
        className.resize(end);
    }
    if (className.empty()) {
        return Result<std::string>::Fail(ERROR_NOT_FOUND);
    }
    return Result<std::string>::Ok(className);
}

Result<std::string> Title(WindowId window) {
    XSession x;
    if (x.display() == nullptr || window == 0) {
        return Gone<std::string>();
    }
    auto title = x.Bytes(window, "_NET_WM_NAME", x.atom("UTF8_STRING"));
    // A failed read is returned as it is; only an empty _NET_WM_NAME falls back to WM_NAME.
    if (!title.ok() || !title->empty()) {
        return title;
    }
    return x.Bytes(window, "WM_NAME", XA_STRING);
}

Result<bool> Exists(WindowId window) {
    XSession x;
    // Always Ok; a missing display or a gone window gives false, not an error.
    return Result<bool>::Ok(Attributes(x, window).ok());
}

Result<bool> Iconic(WindowId window) {
    XSession x;
    if (x.display() == nullptr || window == 0) {
        return Gone<bool>();
    }
    auto state = x.Longs(window, "WM_STATE", x.atom("WM_STATE"));
    if (!state.ok()) {
        return Result<bool>::Fail(state.error);
    }
    // An ICCCM iconic state settles it; otherwise _NET_WM_STATE_HIDDEN decides.
    if (!state->empty() && state->front() == kIconicState) {
        return Result<bool>::Ok(true);
    }
    auto netState = x.Longs(window, "_NET_WM_STATE", XA_ATOM);
    if (!netState.ok()) {
        return Result<bool>::Fail(netState.error);
    }
    return Result<bool>::Ok(Contains(netState.value, x.atom("_NET_WM_STATE_HIDDEN")));
}

Result<bool> Visible(WindowId window) {
    {
        XSession x;
        auto attributes = Attributes(x, window);
        if (!attributes.ok()) {
            return Result<bool>::Fail(attributes.error);
        }
        // IsViewable and IsUnviewable both count as visible; only an unmapped window goes on to
        // the iconic test.
        if (attributes->map_state != IsUnmapped) {
            return Result<bool>::Ok(true);
        }
    }
    return Iconic(window);
}

Result<LONG_PTR> ExtendedStyle(WindowId window) {
    XSession x;
    if (x.display() == nullptr || window == 0) {
        return Gone<LONG_PTR>();
    }
    auto types = x.Longs(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    auto state = x.Longs(window, "_NET_WM_STATE", XA_ATOM);
    if (!types.ok() || !state.ok()) {
        // When both reads fail, the error from the type read is reported.
        return Result<LONG_PTR>::Fail(types.ok() ? state.error : types.error);
    }
    // A window kept off the taskbar, or whose first type is anything but NORMAL or DIALOG, is a
    // tool window; with no type set only the taskbar state counts.
    bool tool = Contains(state.value, x.atom("_NET_WM_STATE_SKIP_TASKBAR"));
    if (!types->empty()) {
        const Atom type = types->front();
        tool = tool || (type != x.atom("_NET_WM_WINDOW_TYPE_NORMAL") &&
                        type != x.atom("_NET_WM_WINDOW_TYPE_DIALOG"));
    }
    return Result<LONG_PTR>::Ok(tool ? WS_EX_TOOLWINDOW : 0);
}

Result<DWORD> ProcessOfWindow(WindowId window) {
    XSession x;
    if (x.display() == nullptr || window == 0) {
        return Gone<DWORD>();
    }
    auto machine = x.Bytes(window, "WM_CLIENT_MACHINE", XA_STRING);
    auto pid = x.Longs(window, "_NET_WM_PID", XA_CARDINAL);
    if (!machine.ok() || !pid.ok()) {
        return Result<DWORD>::Fail(machine.ok() ? pid.error : machine.error);
    }
    // The buffer is zeroed and passed one byte short, so the name stays NUL-terminated even when
    // gethostname truncates it.
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    // A pid is only meaningful on the machine that owns it.
    if (pid->empty() || machine.value != host) {
        // An exact byte comparison; a missing pid or a different host name gives 0.
        return Result<DWORD>::Ok(0);
    }
    return Result<DWORD>::Ok(static_cast<DWORD>(pid->front()));
}

Result<bool> ScreenSaverRunning() {
    XSession x;
    if (x.display() == nullptr) {
        return NoDisplay<bool>();
    }
    int event = 0;
    int error = 0;
    // Without the extension the saver counts as off, unless the connection has dropped.
    if (!XScreenSaverQueryExtension(x.display(), &event, &error)) {
        return x.lost() ? NoDisplay<bool>() : Result<bool>::Ok(false);
    }
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) {
        return Result<bool>::Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    Status status = 0;
    const bool failed =
        x.Trapped([&] { status = XScreenSaverQueryInfo(x.display(), x.root(), info); });
    // The state is read before info is freed; after a failed query it goes unused.
    const bool on = info->state == ScreenSaverOn;
    XFree(info);
    if (failed || status == 0) {
        return NoDisplay<bool>();
    }
    return Result<bool>::Ok(on);
}

bool ScreenSaverEnabled() {
    XSession x;
    if (x.display() == nullptr) {
        return false;
    }
    int timeout = 0;
    int interval = 0;
    int blanking = 0;
    int exposures = 0;
    XGetScreenSaver(x.display(), &timeout, &interval, &blanking, &exposures);
    // A timeout of 0 turns the saver off, so only a positive one means it would start.
    return timeout > 0;
}

}  // namespace win32::desktop

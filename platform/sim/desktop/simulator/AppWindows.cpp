/*
 * Opens X windows described by comma-separated key=value text and sets on each the client
 * properties a window manager reads: class, names, window type, states, client machine, process id
 * and WM_STATE. Open checks every key, and the geometry, border and pid values, before it creates
 * the window; it then maps the window unless it is iconic, syncs, and records it in windows_.
 * Destroy takes a position in that record and zeroes the slot, so the positions of later windows
 * never shift.
 */
#include "desktop/simulator/AppWindows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

#include "desktop/simulator/XAtoms.h"

namespace desktopsim {
namespace {

// Splits at commas and each item at its first '=', so a value may hold '=' but never a comma; a
// repeated key keeps its last value. An empty description gives no pairs; an item without '=',
// such as the empty item in "a=1,,b=2", sets *error and gives an empty map.
std::map<std::string, std::string> Pairs(const std::string& description, std::string* error) {
    std::map<std::string, std::string> pairs;
    std::istringstream items(description);
    std::string item;
    while (std::getline(items, item, ',')) {
        const auto equals = item.find('=');
        if (equals == std::string::npos) {
            *error = "not key=value: " + item;
            return {};
        }
        pairs[item.substr(0, equals)] = item.substr(equals + 1);
    }
    return pairs;
}

// A whole number in decimal digits only, at most max; nothing for anything else.
std::optional<unsigned long> Digits(const std::string& text, unsigned long max) {
    // At most ten digits keep stoull from overflowing; 9999999999 still passes this test and is
    // then refused by the max check for a pid.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(text);
    return value <= max ? std::optional<unsigned long>(value) : std::nullopt;
}

std::string Upper(std::string text) {
    // The unsigned char parameter keeps toupper defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

AppWindows::AppWindows() {
    // XOpenDisplay(nullptr) uses DISPLAY; a failure leaves display_ null, which the destructor
    // skips.
    display_ = XOpenDisplay(nullptr);
}

AppWindows::~AppWindows() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

Window AppWindows::Open(const std::string& description, std::string* error) {
    auto pairs = Pairs(description, error);
    // Relies on *error being empty on entry: that is the only sign of a Pairs failure.
    if (!error->empty()) {
        return 0;
    }
    for (const auto& pair : pairs) {
        const std::string& key = pair.first;
        static const char* kKeys[] = {"class",  "title",  "geometry", "border", "type",
                                      "states", "iconic", "machine",  "pid"};
        if (std::find_if(std::begin(kKeys), std::end(kKeys),
                         [&](const char* k) { return key == k; }) == std::end(kKeys)) {
            *error = "unknown key: " + key;
            return 0;
        }
    }
    unsigned int width = 200;
    unsigned int height = 100;
    int x = 0;
    int y = 0;
    // The default 200x100 at 0,0 holds only without a geometry key; %d takes the signs, so
    // "640x480+10+20" gives 640, 480, 10, 20 and "640x480-5-5" puts the window at -5,-5, while
    // "640x480" alone matches two fields and is refused.
    if (pairs.count("geometry") &&
        std::sscanf(pairs["geometry"].c_str(), "%ux%u%d%d", &width, &height, &x, &y) != 4) {
        *error = "bad geometry: " + pairs["geometry"];
        return 0;
    }
    unsigned int border = 0;
    if (pairs.count("border")) {
        const std::optional<unsigned long> value = Digits(pairs["border"], 0xffff);
        if (!value) {
            *error = "bad border: " + pairs["border"];
            return 0;
        }
        border = static_cast<unsigned int>(*value);
    }
    // Defaults to this process; "none" leaves _NET_WM_PID out entirely.
    unsigned long pidValue = static_cast<unsigned long>(::getpid());
    const auto pid = pairs.find("pid");
    if (pid != pairs.end() && pid->second != "none") {
        const std::optional<unsigned long> value = Digits(pid->second, 0xffffffffUL);
        if (!value) {
            *error = "bad pid: " + pid->second;
            return 0;
        }
        pidValue = *value;
    }
    XSetWindowAttributes attributes{};
    const Window root = DefaultRootWindow(display_);
    const Window window = XCreateWindow(display_, root, x, y, width, height, border, CopyFromParent,
                                        InputOutput, CopyFromParent, 0, &attributes);
    if (pairs.count("class")) {
        const std::string& name = pairs["class"];
        // WM_CLASS holds the instance and class names as two NUL-terminated strings, here the same
        // name twice, e.g. "xterm\0xterm\0".
        std::string wmClass = name + '\0' + name + '\0';
        SetBytes(display_, window, "WM_CLASS", XA_STRING, wmClass);
    }
    if (pairs.count("title")) {
        // The title goes both into the UTF-8 _NET_WM_NAME and into the plain WM_NAME.
        SetBytes(display_, window, "_NET_WM_NAME", AtomOf(display_, "UTF8_STRING"), pairs["title"]);
        SetBytes(display_, window, "WM_NAME", XA_STRING, pairs["title"]);
    }
    // No type key gives _NET_WM_WINDOW_TYPE_NORMAL; "type=dialog" gives
    // _NET_WM_WINDOW_TYPE_DIALOG; "none" leaves the property unset.
    const std::string type = pairs.count("type") ? pairs["type"] : "normal";
    if (type != "none") {
        SetLongs(display_, window, "_NET_WM_WINDOW_TYPE", XA_ATOM,
                 {AtomOf(display_, "_NET_WM_WINDOW_TYPE_" + Upper(type))});
    }
    std::vector<unsigned long> states;
    if (pairs.count("states")) {
        std::istringstream names(pairs["states"]);
        std::string name;
        // Colon-separated names, e.g. "states=above:sticky" gives _NET_WM_STATE_ABOVE and
        // _NET_WM_STATE_STICKY.
        while (std::getline(names, name, ':')) {
            states.push_back(AtomOf(display_, "_NET_WM_STATE_" + Upper(name)));
        }
    }
    // Called even when there are no states, with an empty list.
    SetLongs(display_, window, "_NET_WM_STATE", XA_ATOM, states);
    // The zeroed buffer and the size less one keep the name NUL-terminated even when gethostname
    // truncates it.
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    SetBytes(display_, window, "WM_CLIENT_MACHINE", XA_STRING,
             pairs.count("machine") ? pairs["machine"] : std::string(host));
    if (pid == pairs.end() || pid->second != "none") {
        SetLongs(display_, window, "_NET_WM_PID", XA_CARDINAL, {pidValue});
    }
    const bool iconic = pairs.count("iconic") && pairs["iconic"] == "1";
    // ICCCM state 3 is IconicState and 1 NormalState, with no icon window; only "iconic=1" makes
    // the window iconic.
    SetLongs(display_, window, "WM_STATE", AtomOf(display_, "WM_STATE"), {iconic ? 3ul : 1ul, 0ul});
    if (!iconic) {
        XMapWindow(display_, window);
    }
    // Flushes the creation and properties to the server before the window's id is returned and
    // printed.
    XSync(display_, False);
    windows_.push_back(window);
    return window;
}

bool AppWindows::Destroy(size_t index) {
    // The index is zero-based, in the order of Open calls; a slot already zeroed refuses, so a
    // second destroy of the same index fails.
    if (index >= windows_.size() || windows_[index] == 0) {
        return false;
    }
    XDestroyWindow(display_, windows_[index]);
    windows_[index] = 0;
    XSync(display_, False);
    return true;
}

}  // namespace desktopsim

#include "window/XConnection.h"

#include <X11/Xatom.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

namespace win32::desktop {
namespace {

struct Connection {
    std::mutex lock;
    Display* display = nullptr;
    std::string name;  // DISPLAY the connection was opened for
    std::map<std::string, Atom> atoms;
};

Connection& TheConnection() {
    static auto* connection = new Connection();  // lives for the process; X may call late
    return *connection;
}

std::atomic<bool> g_lost{false};
int g_trappedError = 0;  // guarded by the connection's lock

int OnXError(Display*, XErrorEvent* event) {
    g_trappedError = event->error_code == 0 ? 1 : event->error_code;
    return 0;
}

int OnIoError(Display*) {
    g_lost = true;
    return 0;
}

// Called by Xlib when the server goes away; returning keeps the process alive (the display is
// then unusable and is dropped on the next call).
void OnIoErrorExit(Display*, void*) {
    g_lost = true;
}

// Whether the server closed the connection while nobody used it (a server that ended between
// calls, or another server that now has the same display name).
bool ClosedByServer(Display* display) {
    char byte = 0;
    const ssize_t got = ::recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Drop(Connection& connection, bool healthy) {
    if (connection.display != nullptr) {
        if (healthy) {
            XCloseDisplay(connection.display);
        } else {
            // A broken display cannot be closed safely (closing talks to the server); its
            // socket is closed and the small Xlib state left behind, kept in a list so it
            // stays accounted for rather than leaked.
            ::close(ConnectionNumber(connection.display));
            static auto* const abandoned = new std::vector<Display*>;  // never destroyed
            abandoned->push_back(connection.display);
        }
    }
    connection.display = nullptr;
    connection.atoms.clear();
}

Display* Connect(Connection& connection) {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(&OnXError);
        XSetIOErrorHandler(&OnIoError);
    });
    const char* wanted = std::getenv("DISPLAY");
    const std::string name = wanted == nullptr ? "" : wanted;
    if (connection.display != nullptr && !g_lost && ClosedByServer(connection.display)) {
        g_lost = true;
    }
    if (connection.display != nullptr && (g_lost || name != connection.name)) {
        Drop(connection, !g_lost);
    }
    if (connection.display == nullptr && !name.empty()) {
        g_lost = false;
        connection.display = XOpenDisplay(name.c_str());
        connection.name = name;
        if (connection.display != nullptr) {
            XSetIOErrorExitHandler(connection.display, &OnIoErrorExit, nullptr);
        }
    }
    return connection.display;
}

}  // namespace

XSession::XSession() : lock_(TheConnection().lock) {
    display_ = Connect(TheConnection());
}

XSession::~XSession() = default;

Atom XSession::atom(const char* name) {
    auto& atoms = TheConnection().atoms;
    auto it = atoms.find(name);
    if (it != atoms.end()) {
        return it->second;
    }
    const Atom atom = XInternAtom(display_, name, False);
    if (!g_lost) {
        atoms[name] = atom;
    }
    return atom;
}

void XSession::BeginTrap() {
    g_trappedError = 0;
}

bool XSession::lost() const {
    return g_lost;
}

bool XSession::EndTrap() {
    if (!g_lost) {
        XSync(display_, False);
    }
    return g_trappedError != 0 || g_lost;
}

Result<unsigned char*> XSession::Raw(Window window, Atom property, Atom type, int format,
                                     unsigned long* items) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int status = Success;
    const bool failed = Trapped([&] {
        status = XGetWindowProperty(display_, window, property, 0, 1 << 20, False, type,
                                    &actualType, &actualFormat, items, &after, &data);
    });
    if (failed || status != Success) {
        if (data != nullptr) {
            XFree(data);
        }
        return Result<unsigned char*>::Fail(g_lost ? ERROR_NOT_READY : ERROR_INVALID_WINDOW_HANDLE);
    }
    if (data == nullptr || actualFormat != format ||
        (type != AnyPropertyType && actualType != type)) {
        if (data != nullptr) {
            XFree(data);
        }
        *items = 0;
        return Result<unsigned char*>::Ok(nullptr);
    }
    return Result<unsigned char*>::Ok(data);
}

Result<std::vector<unsigned long>> XSession::Longs(Window window, const char* property, Atom type) {
    using R = Result<std::vector<unsigned long>>;
    unsigned long items = 0;
    auto data = Raw(window, atom(property), type, 32, &items);
    if (!data.ok()) {
        return R::Fail(data.error);
    }
    std::vector<unsigned long> values;
    if (data.value != nullptr) {
        // Xlib hands 32-bit items out as longs.
        const auto* longs = reinterpret_cast<const unsigned long*>(data.value);
        values.assign(longs, longs + items);
        XFree(data.value);
    }
    return R::Ok(std::move(values));
}

Result<std::string> XSession::Bytes(Window window, const char* property, Atom type) {
    unsigned long items = 0;
    auto data = Raw(window, atom(property), type, 8, &items);
    if (!data.ok()) {
        return Result<std::string>::Fail(data.error);
    }
    std::string text;
    if (data.value != nullptr) {
        text.assign(reinterpret_cast<const char*>(data.value), items);
        XFree(data.value);
    }
    return Result<std::string>::Ok(std::move(text));
}

}  // namespace win32::desktop

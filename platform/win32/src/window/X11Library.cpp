// The X11 functions the desktop area calls, bound to libX11, libXss and libXrandr the first
// time one is called: a process that loads this library but never asks about the desktop does
// not map them. Without the libraries no display can be opened, which the area already reports
// as a desktop it cannot reach; the other functions are only called with an open display.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include "base/LazyLibrary.h"

namespace {

win32::LazyLibrary& LibX11() {
    static win32::LazyLibrary library("libX11.so.6");
    return library;
}
win32::LazyLibrary& LibXss() {
    static win32::LazyLibrary library("libXss.so.1");
    return library;
}
win32::LazyLibrary& LibXrandr() {
    static win32::LazyLibrary library("libXrandr.so.2");
    return library;
}

// Calls the named function of library, or answers fallback when it is missing.
#define ZEL_X_CALL(library, name, fallback, ...)                                           \
    static auto* const function = win32::LazyFunction<decltype(::name)>(library(), #name); \
    return function != nullptr ? function(__VA_ARGS__) : (fallback)

// Calls a function that answers nothing, when the library has it.
#define ZEL_X_CALL_VOID(library, name, ...)                                                \
    static auto* const function = win32::LazyFunction<decltype(::name)>(library(), #name); \
    if (function != nullptr) {                                                             \
        function(__VA_ARGS__);                                                             \
    }

}  // namespace

extern "C" {

Status XInitThreads(void) {
    ZEL_X_CALL(LibX11, XInitThreads, 0);
}
XErrorHandler XSetErrorHandler(XErrorHandler handler) {
    ZEL_X_CALL(LibX11, XSetErrorHandler, nullptr, handler);
}
XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler) {
    ZEL_X_CALL(LibX11, XSetIOErrorHandler, nullptr, handler);
}
void XSetIOErrorExitHandler(Display* display, XIOErrorExitHandler handler, void* data) {
    ZEL_X_CALL_VOID(LibX11, XSetIOErrorExitHandler, display, handler, data);
}
Display* XOpenDisplay(_Xconst char* name) {
    ZEL_X_CALL(LibX11, XOpenDisplay, nullptr, name);
}
int XCloseDisplay(Display* display) {
    ZEL_X_CALL(LibX11, XCloseDisplay, 0, display);
}
int XFree(void* data) {
    ZEL_X_CALL(LibX11, XFree, 0, data);
}
int XSync(Display* display, Bool discard) {
    ZEL_X_CALL(LibX11, XSync, 0, display, discard);
}
Atom XInternAtom(Display* display, _Xconst char* name, Bool onlyIfExists) {
    ZEL_X_CALL(LibX11, XInternAtom, None, display, name, onlyIfExists);
}
int XGetWindowProperty(Display* display, Window window, Atom property, long offset, long length,
                       Bool remove, Atom wantedType, Atom* type, int* format, unsigned long* items,
                       unsigned long* bytesAfter, unsigned char** value) {
    ZEL_X_CALL(LibX11, XGetWindowProperty, BadImplementation, display, window, property, offset,
               length, remove, wantedType, type, format, items, bytesAfter, value);
}
Status XGetWindowAttributes(Display* display, Window window, XWindowAttributes* attributes) {
    ZEL_X_CALL(LibX11, XGetWindowAttributes, 0, display, window, attributes);
}
Bool XTranslateCoordinates(Display* display, Window from, Window to, int x, int y, int* toX,
                           int* toY, Window* child) {
    ZEL_X_CALL(LibX11, XTranslateCoordinates, False, display, from, to, x, y, toX, toY, child);
}
int XGetScreenSaver(Display* display, int* timeout, int* interval, int* preferBlanking,
                    int* allowExposures) {
    ZEL_X_CALL(LibX11, XGetScreenSaver, 0, display, timeout, interval, preferBlanking,
               allowExposures);
}

Bool XScreenSaverQueryExtension(Display* display, int* eventBase, int* errorBase) {
    ZEL_X_CALL(LibXss, XScreenSaverQueryExtension, False, display, eventBase, errorBase);
}
XScreenSaverInfo* XScreenSaverAllocInfo(void) {
    ZEL_X_CALL(LibXss, XScreenSaverAllocInfo, nullptr);
}
Status XScreenSaverQueryInfo(Display* display, Drawable drawable, XScreenSaverInfo* info) {
    ZEL_X_CALL(LibXss, XScreenSaverQueryInfo, 0, display, drawable, info);
}

XRRMonitorInfo* XRRGetMonitors(Display* display, Window window, Bool active, int* count) {
    ZEL_X_CALL(LibXrandr, XRRGetMonitors, nullptr, display, window, active, count);
}
void XRRFreeMonitors(XRRMonitorInfo* monitors) {
    ZEL_X_CALL_VOID(LibXrandr, XRRFreeMonitors, monitors);
}

}  // extern "C"

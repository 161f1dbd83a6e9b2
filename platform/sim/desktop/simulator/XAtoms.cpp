/*
 * Thin wrappers that name properties and atoms by string: each call interns the name, then reads
 * or replaces a whole property holding 32-bit items or bytes.
 */
#include "desktop/simulator/XAtoms.h"

#include <X11/Xatom.h>

namespace desktopsim {

// Passing False creates the atom when the server does not know the name yet.
Atom AtomOf(Display* display, const std::string& name) {
    return XInternAtom(display, name.c_str(), False);
}

void SetLongs(Display* display, Window window, const std::string& property, Atom type,
              const std::vector<unsigned long>& values) {
    // With format 32 Xlib takes an array of C longs, which is why values are unsigned long;
    // PropModeReplace drops the old contents.
    XChangeProperty(display, window, AtomOf(display, property), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
}

std::vector<unsigned long> GetLongs(Display* display, Window window, const std::string& property,
                                    Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // Asks for at most 1024 32-bit items of the given type; a missing property, another type or
    // another format leaves the result empty.
    if (XGetWindowProperty(display, window, AtomOf(display, property), 0, 1024, False, type,
                           &actualType, &format, &items, &after, &data) == Success &&
        data != nullptr && format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        values.assign(longs, longs + items);
    }
    // Freed whenever Xlib returned data, including data of the wrong format.
    if (data != nullptr) {
        XFree(data);
    }
    return values;
}

void SetBytes(Display* display, Window window, const std::string& property, Atom type,
              const std::string& bytes) {
    XChangeProperty(display, window, AtomOf(display, property), type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
}

}  // namespace desktopsim

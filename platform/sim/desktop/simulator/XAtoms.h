// Small helpers for setting window properties the way window managers and applications do.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace desktopsim {

Atom AtomOf(Display* display, const std::string& name);
void SetLongs(Display* display, Window window, const std::string& property, Atom type,
              const std::vector<unsigned long>& values);
std::vector<unsigned long> GetLongs(Display* display, Window window, const std::string& property,
                                    Atom type);
void SetBytes(Display* display, Window window, const std::string& property, Atom type,
              const std::string& bytes);

}  // namespace desktopsim

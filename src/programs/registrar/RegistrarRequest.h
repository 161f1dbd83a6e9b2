// What a registrar command line asks for, or why it is refused, and how a code or path is
// shown in the one line a failed run prints.
#pragma once

#include <string>
#include <vector>

namespace Registrar {

// The option of the one well-formed argument ("register", "unregister" or "?") and its value;
// or, for a command line the run refuses, the reason (then `option` is empty).
struct Request {
    std::u16string option;
    std::u16string value;
    std::string refusal;
};

// The arguments after the program's name. "register" and "unregister" need a value.
Request ParseRequest(const std::vector<std::u16string>& arguments);

// A code, argument or path as a message shows it (UTF-8, a long one shortened).
std::string Shown(const std::u16string& text);

}  // namespace Registrar

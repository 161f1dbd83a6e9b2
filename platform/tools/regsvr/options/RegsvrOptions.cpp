/*
 * Turns the regsvr command line into Options. ParseOptions walks the arguments once: each argument
 * IsSwitch accepts goes through ApplySwitch, and the first other argument becomes the library
 * path. Checks that need the whole line (a library was named, /n comes only with /i) run after the
 * walk, so switches may come before or after the library.
 */
#include "RegsvrOptions.h"

#include <strings.h>

#include "base/text.h"

namespace regsvr {
namespace {

// Linux paths start with '/' too: an argument starting with '/' is a switch only when it is one
// of the known ones, while any argument starting with '-' is a switch.
bool IsSwitch(const std::string& arg) {
    // Any '-' argument of two or more characters is a switch, so "-x" becomes an unknown-switch
    // error rather than a path; a lone "-" is taken as a library name.
    if (arg.size() >= 2 && arg[0] == '-') {
        return true;
    }
    if (arg.size() < 2 || arg[0] != '/') {
        return false;
    }
    // OR-ing 0x20 folds an ASCII capital to lower case, so "/U" and "/u" both give 'u'.
    const char name = static_cast<char>(arg[1] | 0x20);
    const bool knownLetter = name == 'u' || name == 's' || name == 'n' || name == 'i';
    // Only "/u", "/s", "/n", "/i" or "/i:" followed by text count; "/ifoo" or "/usr" stays a path.
    return knownLetter && (arg.size() == 2 || (name == 'i' && arg[2] == ':'));
}

bool Same(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}

// Applies one switch (without its leading '/'); false when it is unknown or its text is bad.
bool ApplySwitch(const std::string& name, Options& options) {
    if (Same(name, "u")) {
        options.registration.unregister = true;
    } else if (Same(name, "s")) {
        options.silent = true;
    } else if (Same(name, "n")) {
        options.registration.skipRegisterEntry = true;
    } else if (Same(name, "i")) {
        options.registration.install = true;
    } else if (name.size() >= 2 && (name[0] == 'i' || name[0] == 'I') && name[1] == ':') {
        const win32::Result<std::u16string> text = win32::Utf8ToUtf16(name.substr(2));
        if (!text.ok()) {
            return false;
        }
        options.registration.install = true;
        options.registration.installCommand = text.value;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error) {
    const auto refuse = [error](std::string reason) -> std::optional<Options> {
        if (error != nullptr) {
            *error = std::move(reason);
        }
        return std::nullopt;
    };
    Options options;
    bool haveLibrary = false;
    for (const std::string& arg : args) {
        if (IsSwitch(arg)) {
            if (!ApplySwitch(arg.substr(1), options)) {
                // The /i: form is the only one ApplySwitch refuses for a reason other than an
                // unknown name, so this test picks which message is shown.
                const bool installText = arg.size() >= 3 && (arg[1] | 0x20) == 'i' && arg[2] == ':';
                return refuse(installText ? "the text after /i: is not valid UTF-8"
                                          : "unknown switch " + arg);
            }
        } else if (arg.empty()) {
            return refuse("an empty library name");
        } else if (haveLibrary) {
            return refuse("one library at a time: " + arg + " is a second one");
        } else {
            options.registration.path = arg;
            haveLibrary = true;
        }
    }
    if (!haveLibrary) {
        return refuse("no library named");
    }
    // Checked after every argument, so "/n /i lib" and "/i lib /n" are both accepted.
    if (options.registration.skipRegisterEntry && !options.registration.install) {
        return refuse("/n needs /i");
    }
    return options;
}

}  // namespace regsvr

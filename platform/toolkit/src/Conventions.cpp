/*
 * Provides the shared start-up rules and error output for the command-line tools. Main sets the
 * file mask, lets HandleConventions answer help, version and option errors, and only then calls
 * the tool's own run function, turning any escaping exception into a failure line. Tools with
 * Program syntax react only to one lone argument. Windows syntax also takes "/?" and "-?" as help.
 * Only Linux syntax checks each option against the tool's option list, up to "--". UsageError,
 * Fail, Shortened and WholeNumber give tools a common wording and common exit codes.
 */
#include "zeltool/Conventions.h"

#include <cstdio>
#include <exception>
#include <string>

#include "zeltool/CodeText.h"
#include "zeltool/ProgramFiles.h"
#include "zeltool/VersionRecord.h"

namespace zeltool {
namespace {

// Writes the bytes as they are, so a '%' in the text needs no escaping; a short write is not
// reported.
void Write(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
}

int PrintUsage(const ToolSpec& tool) {
    Write(stdout, tool.usage);
    // A failed flush makes even a printed help end with kExitFailure.
    return std::fflush(stdout) == 0 ? 0 : kExitFailure;
}

// Exact, linear match, so "--sender=x" finds nothing and is reported as an unknown option.
const OptionSpec* FindOption(const ToolSpec& tool, std::string_view name) {
    for (const OptionSpec& option : tool.options) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

// An argument a Linux-style tool would take for an option: "--name" or "-x" ("-" alone is a
// name for standard input, and "-5" a number).
bool LooksLikeOption(std::string_view arg) {
    // Examples: "-" and "-5" give false, "-x" and "--sender" give true; "--" also gives true, but
    // OptionArgumentCount stops before it.
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

bool AsksForHelp(const ToolSpec& tool, std::string_view arg) {
    // "--help" counts in every syntax this is called for; Program syntax never calls it.
    return arg == "--help" || (tool.syntax == Syntax::Windows && (arg == "/?" || arg == "-?"));
}

// The arguments the conventions look at: for Linux syntax those before "--".
int OptionArgumentCount(const ToolSpec& tool, int argc, char** argv) {
    if (tool.syntax != Syntax::Linux) {
        return argc;
    }
    // Starts at 1 to skip the program name. For argv {tool, -x, --, --help} it returns 2, so the
    // "--help" after "--" is an operand and not a request for help.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            return i;
        }
    }
    return argc;
}

}  // namespace

// Help is checked over all arguments before version, so "--version --help" prints the usage. An
// empty result means the tool's own run function goes on.
std::optional<int> HandleConventions(const ToolSpec& tool, int argc, char** argv) {
    if (tool.syntax == Syntax::Program) {
        // Only exactly one argument is looked at: "tool --help x" reaches the program unchanged.
        const std::string_view only = argc == 2 ? argv[1] : "";
        // A program with a Windows command line also takes Windows' "/?" alone.
        if (only == "--help" || only == "/?") {
            return PrintUsage(tool);
        }
        if (only == "--version") {
            return PrintOwnVersion(tool.name);
        }
        return std::nullopt;
    }
    // For Windows syntax this is argc, so every argument is checked for help and version.
    const int count = OptionArgumentCount(tool, argc, argv);
    for (int i = 1; i < count; ++i) {
        if (AsksForHelp(tool, argv[i])) {
            return PrintUsage(tool);
        }
    }
    for (int i = 1; i < count; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            return PrintOwnVersion(tool.name);
        }
    }
    // Option checking below applies to Linux syntax only.
    if (tool.syntax != Syntax::Linux) {
        return std::nullopt;
    }
    for (int i = 1; i < count; ++i) {
        const std::string_view arg = argv[i];
        if (!LooksLikeOption(arg)) {
            continue;
        }
        // A value option consumes the next argument, so in "--sender --x" the "--x" is a value and
        // is not checked.
        const OptionSpec* option = FindOption(tool, arg);
        if (option == nullptr) {
            return UsageError(tool, "unknown option " + Shortened(arg));
        }
        if (option->takesValue) {
            // Only arguments before "--" count as a value: {tool, --sender, --, x} gives count 2,
            // and "--sender" is reported as needing a value.
            if (i + 1 >= count) {
                return UsageError(tool, "the option " + std::string(arg) + " needs a value");
            }
            ++i;
        }
    }
    return std::nullopt;
}

int Main(const ToolSpec& tool, int argc, char** argv, int (*run)(int argc, char** argv)) {
    SetProgramFileMask();
    try {
        // A value means a convention was handled: its exit code ends the program and run is never
        // called.
        if (auto exit = HandleConventions(tool, argc, argv)) {
            return *exit;
        }
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Exceptions from both the conventions and the tool's run end as one "name: reason" line
        // and kExitFailure.
        return Fail(tool.name, e.what());
    } catch (...) {
        return Fail(tool.name, "unexpected failure");
    }
}

// The reason line is followed by the whole usage text, all on standard error.
int UsageError(const ToolSpec& tool, std::string_view reason) {
    std::string text(tool.name);
    text += ": ";
    text += reason;
    text += "\n";
    text += tool.usage;
    Write(stderr, text);
    return kExitUsage;
}

int Fail(std::string_view tool, std::string_view message) {
    std::string text(tool);
    text += ": ";
    text += message;
    text += "\n";
    Write(stderr, text);
    return kExitFailure;
}

int PrintOwnVersion(std::string_view tool) {
    // A nonzero Win32 code means the program's own version record could not be read; nothing has
    // been printed in that case.
    const DWORD error = PrintVersionRecord(OwnProgramPath(), stdout);
    if (error != ERROR_SUCCESS) {
        return Fail(tool, "this program carries no version record: error " +
                              CodeText(CodeKind::Win32, error));
    }
    return std::fflush(stdout) == 0 ? 0 : kExitFailure;
}

// Longer text is cut and labelled with its full size: with limit 5, "abcdefg" gives "abcde… (7
// characters)".
std::string Shortened(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    // Cut at a character boundary: continuation bytes of UTF-8 stay with their lead.
    size_t cut = limit;
    // If the byte at the cut is a continuation byte, the cut moves back onto its lead byte,
    // dropping the whole character: "ab" + "é" (C3 A9) with limit 3 keeps "ab".
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "… (" + std::to_string(text.size()) + " characters)";
}

std::optional<long long> WholeNumber(std::string_view text, long long min, long long max) {
    // A leading '-' is taken only when min is negative; otherwise "-3" fails the digit check
    // below.
    const bool negative = !text.empty() && text[0] == '-' && min < 0;
    const std::string_view digits = negative ? text.substr(1) : text;
    // 18 digits always fit: a longer number is out of every range a tool takes.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        // Empty text, a '+', spaces and any other non-digit are all rejected.
        return std::nullopt;
    }
    long long value = 0;
    for (const char digit : digits) {
        value = value * 10 + (digit - '0');
    }
    value = negative ? -value : value;
    // Both bounds are inclusive and are checked after the sign is applied.
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

NumberArgument ParseNumberArgument(const ToolSpec& tool, std::string_view what, const char* text,
                                   long min, long max) {
    // Null text is parsed as empty and therefore rejected; the long bounds widen to long long.
    const std::optional<long long> value = WholeNumber(text != nullptr ? text : "", min, max);
    if (!value) {
        // On failure the value is 0 and the second member carries the usage exit code, which the
        // caller must return.
        return {0, UsageError(tool, std::string("not a number of ") + std::string(what) + " from " +
                                        std::to_string(min) + " to " + std::to_string(max) + ": " +
                                        Shortened(text != nullptr ? text : ""))};
    }
    // The narrowing cannot lose anything, since the value lies within the long bounds min and max.
    return {static_cast<long>(*value), std::nullopt};
}

}  // namespace zeltool

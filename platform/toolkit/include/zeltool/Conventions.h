// The conventions every tool and program of the machine follows, in one place:
// - "--help" (and "/?" or "-?" for the tools with Windows' switches) prints the usage on standard
//   output and exits 0, before anything else is checked;
// - "--version" prints the program's version record (as fileversion shows it) and exits 0;
// - an argument that looks like an option the tool does not have is an error that names it;
// - a usage error names what is wrong on standard error, says where the usage is and exits 2;
// - a failure prints "<tool>: <reason>" on standard error and exits 1.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zeltool {

// How a tool's options look.
enum class Syntax {
    Linux,    // "--name" with or without a value; "--" ends the options
    Windows,  // "/name" switches, which the tool parses itself; "/?" asks for the usage too
    Program,  // one of the system's programs: its command line is its own, and only an argument
              // that is exactly "--help" (or "/?") or "--version", given alone, is taken by the
              // conventions
};

// An option of a tool with Linux syntax.
struct OptionSpec {
    std::string_view name;  // "--sender"
    bool takesValue = false;
};

struct ToolSpec {
    std::string_view name;   // as the tool is run ("bus"); every message starts with it
    std::string_view usage;  // the whole usage text, ending with a line break
    std::span<const OptionSpec> options = {};  // Linux syntax: the options of every verb
    Syntax syntax = Syntax::Linux;
};

// Exit codes of the convention.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Answers --help, --version and, for Linux syntax, refuses an option the tool does not have
// (naming it, exit 2). Nothing (and nothing printed) when the tool should go on with its work.
std::optional<int> HandleConventions(const ToolSpec& tool, int argc, char** argv);

// A tool's whole main: the program's file mask (SetProgramFileMask), the conventions, then `run`;
// an exception that escapes it is a failure that names it ("<tool>: <what>", exit 1).
int Main(const ToolSpec& tool, int argc, char** argv, int (*run)(int argc, char** argv));

// "<tool>: <reason>" and "Try '<tool> --help'." on standard error; returns kExitUsage.
int UsageError(const ToolSpec& tool, std::string_view reason);

// "<tool>: <message>" on standard error; returns kExitFailure.
int Fail(std::string_view tool, std::string_view message);

// Prints the version record of the running program on standard output; 0, or kExitFailure
// (reported) when the program carries none.
int PrintOwnVersion(std::string_view tool);

// A text shortened for a message: at most `limit` characters of it, and the whole length when
// it was cut ("abc… (100000 characters)"), so a huge argument never floods the terminal.
std::string Shortened(std::string_view text, size_t limit = 64);

// A whole number written in decimal digits only (a '-' first where min is negative), within
// [min, max]; nothing for anything else: a sign or blank around it, a letter in it ("1O", "4x"),
// an empty text, a number out of range. The one allow-list of the tools' numeric arguments.
std::optional<long long> WholeNumber(std::string_view text, long long min, long long max);

// A whole number argument (WholeNumber) within [min, max] ("what" names it in the usage error),
// or the usage error's exit code (the error printed) when the text is not one.
struct NumberArgument {
    long value = 0;
    std::optional<int> usageExit;
};
NumberArgument ParseNumberArgument(const ToolSpec& tool, std::string_view what, const char* text,
                                   long min, long max);

}  // namespace zeltool

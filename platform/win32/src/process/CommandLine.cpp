/*
 * Splits a command line into arguments and joins arguments back into one line, using Windows'
 * quoting rules. The program name is read without escapes, up to a blank or a closing quote. Later
 * arguments follow the backslash and quote rules. JoinCommandLine quotes the first argument in the
 * same plain way and every other one through QuoteArgument.
 */
#include "process/CommandLine.h"

namespace win32 {
namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> arguments;
    size_t i = 0;
    // The program name: no escapes, so a path may end in a backslash.
    std::u16string first;
    if (i < line.size() && line[i] == u'"') {
        ++i;
        while (i < line.size() && line[i] != u'"') {
            first.push_back(line[i++]);
        }
        if (i < line.size()) {
            ++i;
        }
    } else {
        while (i < line.size() && !IsBlank(line[i])) {
            first.push_back(line[i++]);
        }
    }
    // The program name is always pushed, so an empty line yields one empty argument.
    arguments.push_back(std::move(first));

    for (;;) {
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::u16string argument;
        bool quoted = false;
        while (i < line.size()) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == u'"') {
                argument.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    argument.push_back(u'"');
                    ++i;
                } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    argument.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            // Backslashes not followed by a quote are kept as they are.
            argument.append(backslashes, u'\\');
            if (i >= line.size() || (!quoted && IsBlank(line[i]))) {
                break;
            }
            argument.push_back(line[i++]);
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::u16string QuoteArgument(std::u16string_view argument) {
    // A non-empty argument without blanks or quotes passes unchanged; an empty one becomes "".
    if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos) {
        return std::u16string(argument);
    }
    std::u16string quoted = u"\"";
    size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            quoted.append(backslashes * 2 + 1, u'\\');
        } else {
            quoted.append(backslashes, u'\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, u'\\');
    quoted.push_back(u'"');
    return quoted;
}

std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments) {
    std::u16string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i == 0) {
            // The program name gets bare quotes with no escaping, matching how SplitCommandLine
            // reads it.
            const bool blank =
                arguments[0].empty() || arguments[0].find_first_of(u" \t") != std::u16string::npos;
            line += blank ? u"\"" + arguments[0] + u"\"" : arguments[0];
        } else {
            line += u" ";
            line += QuoteArgument(arguments[i]);
        }
    }
    return line;
}

}  // namespace win32

/*
 * Parses a registrar command line against a fixed table of option names: parse keeps each
 * recognised switch and its value in order, has and value look them up afterwards, and usage
 * prints the table.
 */
#include "programs/registrar/CommandLineOptions.h"

#include <algorithm>

CommandLineOptions CommandLineOptions::Registrar() {
    return CommandLineOptions({
        {.name = u"?", .description = u"Displays help."},
        {.name = u"register", .description = u"Registers provided app code with Tolvane."},
        {.name = u"unregister", .description = u"Unregisters provided app code with Tolvane."},
    });
}

bool CommandLineOptions::parse(const std::vector<std::u16string>& arguments) {
    for (const std::u16string& argument : arguments) {
        if (argument.empty() || (argument[0] != u'-' && argument[0] != u'/')) {
            continue;
        }
        const size_t equals = argument.find(u'=');
        // The name lies between the prefix and the first "=": "/register=ABC" gives name
        // "register" and value "ABC", "-register" an empty value, and a bare "-" an empty name,
        // which is refused unless the table holds one.
        std::u16string name =
            argument.substr(1, equals == std::u16string::npos ? std::u16string::npos : equals - 1);
        std::u16string value =
            equals == std::u16string::npos ? std::u16string() : argument.substr(equals + 1);
        const bool known = std::any_of(table_.begin(), table_.end(),
                                       [&](const Option& option) { return option.name == name; });
        if (!known) {
            return false;
        }
        // parsed_ is never cleared, so a second parse adds to the first and names accepted before
        // a refusal stay; a repeated name is kept twice, and value returns the first.
        parsed_.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

bool CommandLineOptions::has(const std::u16string& name) const {
    return std::any_of(parsed_.begin(), parsed_.end(),
                       [&](const auto& option) { return option.first == name; });
}

std::u16string CommandLineOptions::value(const std::u16string& name) const {
    for (const auto& option : parsed_) {
        if (option.first == name) {
            return option.second;
        }
    }
    return std::u16string();
}

std::u16string CommandLineOptions::usage() const {
    std::u16string text;
    for (const Option& option : table_) {
        text += option.name + u" - " + option.description + u"\r\n";
    }
    return text;
}

// The registrar's options: "-name" or "/name", optionally "=value"; names are case-sensitive.
#pragma once

#include <string>
#include <utility>
#include <vector>

class CommandLineOptions {
public:
    struct Option {
        std::u16string name;
        std::u16string description;
    };

    explicit CommandLineOptions(std::vector<Option> table) : table_(std::move(table)) {}

    // The registrar's table: "?", "register", "unregister".
    static CommandLineOptions Registrar();

    // Adds every argument that starts with "-" or "/" (others are skipped); the name runs to
    // the first "=", the value follows it. False at the first name not in the table.
    bool parse(const std::vector<std::u16string>& arguments);
    bool has(const std::u16string& name) const;
    // The option's value; empty when it was given without one or not at all.
    std::u16string value(const std::u16string& name) const;
    // One line per option in table order: name, " - ", description.
    std::u16string usage() const;

private:
    std::vector<Option> table_;
    std::vector<std::pair<std::u16string, std::u16string>> parsed_;
};

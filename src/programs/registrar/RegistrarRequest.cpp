/*
 * Turns the arguments after the program's name into a Request: exactly one argument, parsed
 * against the registrar's option table, naming register, unregister or ?. Every refusal is one
 * line ending in the accepted forms, with user text passed through Shown.
 */
#include "programs/registrar/RegistrarRequest.h"

#include <zeltext.h>

#include "programs/registrar/CommandLineOptions.h"
#include "zeltool/Conventions.h"

namespace Registrar {
namespace {

constexpr char kForms[] = "-register=<code>, -unregister=<code> or -?";

}  // namespace

std::string Shown(const std::u16string& text) {
    return zeltool::Shortened(
        zel::text::ToUtf8(text, zel::text::Invalid::Replace).value_or(std::string()));
}

Request ParseRequest(const std::vector<std::u16string>& arguments) {
    Request request;
    // Zero arguments, or two or more, are refused before parsing; two give "one argument at a
    // time, not 2: …".
    if (arguments.size() != 1) {
        request.refusal = (arguments.empty() ? std::string("no argument")
                                             : "one argument at a time, not " +
                                                   std::to_string(arguments.size())) +
                          ": " + kForms;
        return request;
    }
    const std::u16string& argument = arguments[0];
    CommandLineOptions options = CommandLineOptions::Registrar();
    if (!options.parse(arguments)) {
        // Only the text before '=' is shown, so "-Register=A" reports the name "-Register".
        const std::u16string name = argument.substr(0, argument.find(u'='));
        request.refusal =
            "unknown option " + Shown(name) + " (names are case-sensitive): " + kForms;
        return request;
    }
    for (const char16_t* name : {u"register", u"unregister", u"?"}) {
        if (options.has(name)) {
            request.option = name;
            request.value = options.value(name);
        }
    }
    if (request.option.empty()) {
        request.refusal = Shown(argument) + " is not an option: " + kForms;
    } else if (request.option != u"?" && request.value.empty()) {
        const std::string option = Shown(request.option);
        request.refusal = "-" + option + " needs a code: -" + option + "=<code>";
        request.option.clear();
    }
    return request;
}

}  // namespace Registrar

#include "programs/registrar/FailureReason.h"

#include <zeltext.h>

#include "programs/registrar/CommandLineOptions.h"
#include "programs/registrar/JSONParser.h"
#include "programs/registrar/ReferenceProvider.h"
#include "programs/registrar/RegistrarEntry.h"
#include "zeltool/Conventions.h"

namespace Registrar {
namespace {

constexpr char kForms[] = "-register=<code>, -unregister=<code> or -?";

// A text of the command line or the registry as a message shows it.
std::string Shown(const std::u16string& text) {
    return zeltool::Shortened(
        zel::text::ToUtf8(text, zel::text::Invalid::Replace).value_or(std::string()));
}

std::string Utf8(const std::u16string& text) {
    return zel::text::ToUtf8(text, zel::text::Invalid::Replace).value_or(std::string());
}

// The option a well-formed single argument names ("register", "unregister", "?"), its value,
// or the reason the run refused the command line.
struct Parsed {
    std::u16string option;
    std::u16string value;
    std::string refusal;
};

Parsed Parse(const std::vector<std::u16string>& arguments) {
    Parsed parsed;
    if (arguments.size() != 1) {
        parsed.refusal = (arguments.empty()
                              ? std::string("no argument")
                              : "one argument at a time, not " + std::to_string(arguments.size())) +
                         ": " + kForms;
        return parsed;
    }
    const std::u16string& argument = arguments[0];
    CommandLineOptions options = CommandLineOptions::Registrar();
    if (!options.parse(arguments)) {
        const std::u16string name = argument.substr(0, argument.find(u'='));
        parsed.refusal = "unknown option " + Shown(name) + " (names are case-sensitive): " + kForms;
        return parsed;
    }
    for (const char16_t* name : {u"register", u"unregister", u"?"}) {
        if (options.has(name)) {
            parsed.option = name;
            parsed.value = options.value(name);
        }
    }
    if (parsed.option.empty()) {
        parsed.refusal = Shown(argument) + " is not an option: " + kForms;
    } else if (parsed.option != u"?" && parsed.value.empty()) {
        const std::string option = Utf8(parsed.option);
        parsed.refusal = "-" + option + " needs a code: -" + option + "=<code>";
    }
    return parsed;
}

// Why the kit's uninstall, which the run handed off to, did not succeed.
std::string UninstallReason(RegistrarAPI& api) {
    std::u16string folder;
    if (!ReadInstallerDirectory(api, kInstallerKey, kInstallerValue, folder)) {
        return "the installer's folder is not in the registry (HKLM\\" + Utf8(kInstallerKey) +
               ", \"" + Utf8(kInstallerValue) + "\")";
    }
    const std::u16string path = folder + u"/" + kInstallerFile;
    const std::string installer = Utf8(path);
    if (api.isFileTrusted(path) != ERROR_SUCCESS) {
        return "the installer " + installer + " is not signed by a trusted signer";
    }
    if (!api.isFileOwnerProtected(path)) {
        return "the installer " + installer + " could have been replaced by a user other than root";
    }
    return "the installer " + installer + " did not run to a successful end";
}

}  // namespace

RegistrySnapshot TakeSnapshot(const std::vector<std::u16string>& arguments, RegistrarAPI& api,
                              const std::shared_ptr<Messaging::IFileIO>& fileIO) {
    RegistrySnapshot snapshot;
    const Parsed parsed = Parse(arguments);
    if (!parsed.refusal.empty() || parsed.option == u"?") {
        return snapshot;
    }
    snapshot.taken = true;
    std::u16string folder;
    snapshot.dataFolder = GetSdkDataFolder(api, folder);
    if (!snapshot.dataFolder) {
        return snapshot;
    }
    snapshot.path = folder + u"/" + kRegistryFile;
    snapshot.exists = fileIO->Exists(snapshot.path);
    auto provider = std::make_shared<Messaging::JSONReferenceProvider>(
        std::make_shared<Messaging::JSONParser>(), fileIO, snapshot.path);
    snapshot.readable = provider->Open() && provider->ReadReferences(snapshot.codes);
    return snapshot;
}

std::string FailureReason(const std::vector<std::u16string>& arguments,
                          const RegistrySnapshot& before, RegistrarAPI& api) {
    const Parsed parsed = Parse(arguments);
    if (!parsed.refusal.empty()) {
        return parsed.refusal;
    }
    if (!api.enableSecureDllSearch()) {
        return "the library search cannot be restricted to the system folder";
    }
    if (!before.taken || !before.dataFolder) {
        return "the kit's data folder (the common program files folder and Quillon/TLVKIT) "
               "cannot be found";
    }
    const std::string registry = Utf8(before.path);
    if (before.exists && !before.readable) {
        return "the application registry " + registry + " cannot be read; it is left as it is";
    }
    const std::string code = Shown(parsed.value);
    const std::string notWritten =
        "the application registry " + registry + " or its lock cannot be written";
    if (parsed.option == u"register") {
        return before.codes.count(parsed.value) != 0 ? "the code " + code + " is registered already"
                                                     : notWritten;
    }
    if (!before.exists) {
        return "there is no application registry, so the kit was to be uninstalled, but " +
               UninstallReason(api);
    }
    if (before.codes.count(parsed.value) == 0) {
        return "the code " + code + " is not registered";
    }
    if (before.codes.size() == 1) {
        return "the code " + code + " was the last one, so the kit was to be uninstalled, but " +
               UninstallReason(api);
    }
    return notWritten;
}

}  // namespace Registrar

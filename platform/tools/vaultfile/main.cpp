// vaultfile: the content server's publishing side for the emulated machine (ZEL_MACHINE_ROOT):
// writes vault files from a JSON description, shows their tables and prints the digest that
// announces one.
//
//   vaultfile make <description.json> <out> [--gzip] [--pad BYTES] [--omit TABLE]...
//                  [--format 3] [--plain] [--key TEXT] [--corrupt-page N]
//   vaultfile dump <file> [--key TEXT | --plain]
//   vaultfile digest <app-id> <url> <lastsync> <client-id>
//
// Exit code 0 on success, 1 on a failure (its reason on standard error), 2 on a usage error.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "VaultFile.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  vaultfile make <description.json> <out> [--gzip] [--pad BYTES] [--omit TABLE]...\n"
    "                 [--format 3] [--plain] [--key TEXT] [--corrupt-page N]\n"
    "  vaultfile dump <file> [--key TEXT | --plain]\n"
    "  vaultfile digest <app-id> <url> <lastsync> <client-id>\n"
    "  Without --key or --plain a vault is keyed with the passphrase of the machine named by\n"
    "  ZEL_MACHINE_ROOT.\n"
    "  --help this text; --version the tool's version record\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptions[] = {
    {.name = "--gzip"},
    {.name = "--pad", .takesValue = true},
    {.name = "--omit", .takesValue = true},
    {.name = "--format", .takesValue = true},
    {.name = "--plain"},
    {.name = "--key", .takesValue = true},
    {.name = "--corrupt-page", .takesValue = true},
};

constexpr zeltool::ToolSpec kTool{.name = "vaultfile", .usage = kUsage, .options = kOptions};

int Usage(const std::string& reason) {
    return zeltool::UsageError(kTool, reason);
}

int Fail(const std::string& message) {
    return zeltool::Fail(kTool.name, message);
}

// A vault keyed with the machine's passphrase needs the machine.
bool MachineReady(bool ownKey) {
    return ownKey || zeltool::CheckMachineRoot(kTool.name);
}

bool ParseCount(const std::string& text, size_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 12) {
        return false;
    }
    value = std::stoull(text);
    return true;
}

int Make(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[0].starts_with("--") || args[1].starts_with("--")) {
        return Usage("make takes a description and an output file first");
    }
    vaultfile::Options options;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        const bool hasValue = i + 1 < args.size();
        if (option == "--gzip") {
            options.gzip = true;
        } else if (option == "--plain") {
            options.plain = true;
        } else if (option == "--pad" && hasValue && ParseCount(args[i + 1], options.padBytes)) {
            ++i;
        } else if (option == "--omit" && hasValue) {
            options.omit.push_back(args[++i]);
        } else if (option == "--format" && hasValue && (args[i + 1] == "3" || args[i + 1] == "4")) {
            options.format = std::stoi(args[++i]);
        } else if (option == "--key" && hasValue) {
            options.key = args[++i];
        } else if (option == "--corrupt-page" && hasValue &&
                   ParseCount(args[i + 1], options.corruptPage) && options.corruptPage > 0) {
            ++i;
        } else if (hasValue && option.starts_with("--")) {
            return Usage("not a value " + option + " takes: " + zeltool::Shortened(args[i + 1]));
        } else {
            return Usage("make does not take " + zeltool::Shortened(option));
        }
    }
    if (!MachineReady(options.plain || options.key.has_value())) {
        return zeltool::kExitFailure;
    }
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
        return Fail("cannot read " + args[0]);
    }
    std::ostringstream text;
    text << in.rdbuf();
    vaultfile::Description description;
    std::string error;
    if (!vaultfile::ParseDescription(text.str(), description, error) ||
        !vaultfile::MakeVault(description, options, args[1], error)) {
        return Fail(error);
    }
    return 0;
}

int Dump(const std::vector<std::string>& args) {
    // One file, and at most one of --key TEXT and --plain, in any order; without either the
    // machine's passphrase is used.
    std::optional<std::string> file;
    std::optional<std::string> key;
    bool plain = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--plain" && !plain) {
            plain = true;
        } else if (args[i] == "--key" && !key && i + 1 < args.size()) {
            key = args[++i];
        } else if (!args[i].starts_with("--") && !file) {
            file = args[i];
        } else {
            return Usage("dump takes a file, and optionally --key TEXT or --plain; not " +
                         zeltool::Shortened(args[i]));
        }
    }
    if (!file) {
        return Usage("dump takes a file, and optionally --key TEXT or --plain");
    }
    if (plain && key) {
        return Usage("dump takes --key TEXT or --plain, not both");
    }
    // Dumping only reads: without a key of its own it needs a folder that holds a machine.
    if (!(plain || key.has_value()) && !zeltool::CheckMachine(kTool.name)) {
        return zeltool::kExitFailure;
    }
    std::string error;
    if (!vaultfile::DumpVault(*file, key, plain, std::cout, error)) {
        return Fail(error);
    }
    return 0;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        return Usage("no verb given");
    }
    const std::string verb = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "make") {
        return Make(args);
    }
    if (verb == "dump") {
        return Dump(args);
    }
    if (verb == "digest" && args.size() == 4) {
        std::cout << vaultfile::MakeDigest(args[0], args[1], args[2], args[3]) << "\n";
        return 0;
    }
    if (verb == "digest") {
        return Usage("digest takes an app id, a url, a lastsync and a client id");
    }
    return Usage("unknown verb " + zeltool::Shortened(verb));
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}

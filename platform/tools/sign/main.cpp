// sign: signs a file with a code-signing certificate, as the platform's signature check reads
// it (a detached "<file>.sig", or with --embed a signature block at the end of a script).
//
//   sign --cert signer.pem --key signer.key [--chain chain.pem] [--embed] file...
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "signing/Signer.h"
#include "zeltool/Conventions.h"
#include "zeltool/ProgramFiles.h"

namespace {

constexpr char kUsage[] =
    "usage: sign --cert <certificate.pem> --key <key.pem> [--chain <chain.pem>] [--embed]\n"
    "            <file>...\n"
    "  Signs each file as the platform's signature check reads it: a detached \"<file>.sig\",\n"
    "  or with --embed a signature block at the end of a script. Every file is checked before\n"
    "  any is signed.\n"
    "  --help this text; --version the tool's version record\n"
    "Exit code: 0 signed, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptions[] = {
    {.name = "--cert", .takesValue = true},
    {.name = "--key", .takesValue = true},
    {.name = "--chain", .takesValue = true},
    {.name = "--embed"},
};

constexpr zeltool::ToolSpec kTool{.name = "sign", .usage = kUsage, .options = kOptions};

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    // A value means the shared conventions finished the call themselves; their exit code is
    // returned unchanged.
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    std::string cert, key, chain;
    zeltrust::SignOptions options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that takes a value but comes last fails this test and is kept as a file name,
        // so a trailing "--cert" leaves cert empty and leads to the usage error; a repeated
        // --cert, --key or --chain keeps its last value.
        const bool hasValue = i + 1 < argc;
        if (arg == "--cert" && hasValue) {
            cert = argv[++i];
        } else if (arg == "--key" && hasValue) {
            key = argv[++i];
        } else if (arg == "--chain" && hasValue) {
            chain = argv[++i];
        } else if (arg == "--embed") {
            options.embedded = true;
        } else if (arg == "--") {
            // Everything after "--" is a file, even names that start with "--".
            files.insert(files.end(), argv + i + 1, argv + argc);
            break;
        } else {
            files.push_back(arg);
        }
    }
    if (cert.empty() || key.empty() || files.empty()) {
        return zeltool::UsageError(
            kTool, cert.empty() || key.empty() ? "--cert and --key are required" : "no file named");
    }
    try {
        // The credential is loaded before the files are checked, so a bad certificate or key signs
        // nothing; an exception from loading or signing ends in the catch below with exit 1.
        const auto credential = zeltrust::LoadCredential(cert, key, chain);
        // Every file is checked before any is signed, so a bad name signs nothing.
        std::string unreadable;
        for (const auto& file : files) {
            // The error_code overload turns a missing or inaccessible path into false instead of
            // an exception.
            std::error_code error;
            if (!std::filesystem::is_regular_file(file, error) || !std::ifstream(file).good()) {
                // Every unreadable name is gathered, comma-separated, so one message lists them
                // all.
                unreadable += (unreadable.empty() ? "" : ", ") + file;
            }
        }
        if (!unreadable.empty()) {
            std::fprintf(stderr, "sign: cannot read %s; nothing was signed\n", unreadable.c_str());
            return 1;
        }
        // Files are signed in the order given; an exception on one stops the loop, and the files
        // signed before it keep their signatures.
        for (const auto& file : files) {
            zeltrust::SignFile(file, credential, options);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sign: %s\n", error.what());
        return 1;
    }
    return 0;
}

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

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: sign --cert <certificate.pem> --key <key.pem> [--chain <chain.pem>] "
                 "[--embed] <file>...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key, chain;
    zeltrust::SignOptions options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--cert" && hasValue) {
            cert = argv[++i];
        } else if (arg == "--key" && hasValue) {
            key = argv[++i];
        } else if (arg == "--chain" && hasValue) {
            chain = argv[++i];
        } else if (arg == "--embed") {
            options.embedded = true;
        } else if (arg.rfind("--", 0) == 0) {
            return Usage();
        } else {
            files.push_back(arg);
        }
    }
    if (cert.empty() || key.empty() || files.empty()) {
        return Usage();
    }
    try {
        const auto credential = zeltrust::LoadCredential(cert, key, chain);
        // Every file is checked before any is signed, so a bad name signs nothing.
        std::string unreadable;
        for (const auto& file : files) {
            std::error_code error;
            if (!std::filesystem::is_regular_file(file, error) || !std::ifstream(file).good()) {
                unreadable += (unreadable.empty() ? "" : ", ") + file;
            }
        }
        if (!unreadable.empty()) {
            std::fprintf(stderr, "sign: cannot read %s; nothing was signed\n", unreadable.c_str());
            return 1;
        }
        for (const auto& file : files) {
            zeltrust::SignFile(file, credential, options);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sign: %s\n", error.what());
        return 1;
    }
    return 0;
}

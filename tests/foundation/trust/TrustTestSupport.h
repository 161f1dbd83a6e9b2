// Helpers of the trust validation tests: signed copies, trusted list files, cabinets and a
// program runner.
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "support/trust/SignedCopies.h"
#include "testing/TestPki.h"

namespace trusttest {

namespace pki = zeltrust::testing;

// A trusted list with the given text, signed in its signature block.
inline std::string SignedList(const std::string& path, const std::string& text,
                              const zeltrust::SigningCredential& signer = pki::BuildListSigner()) {
    WriteFile(path, text);
    zeltrust::SignOptions embedded;
    embedded.embedded = true;
    zeltrust::SignFile(path, signer, embedded);
    return path;
}

// Where the process-wide store reads the list on the current machine.
inline std::string DefaultListPath() {
    PWSTR common = nullptr;
    if (FAILED(
            SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, KF_FLAG_CREATE, nullptr, &common))) {
        return {};
    }
    const std::u16string wide(common);
    CoTaskMemFree(common);
    return std::string(wide.begin(), wide.end()) + "/Quillon/Platform/Core/trusted.js";
}

// A cabinet holding the given files under their own names.
inline std::string MakeCabinet(const std::string& cabinet, const std::vector<std::string>& files) {
    std::vector<std::string> argv = {ZEL_GCAB, "--create", "--nopath", cabinet};
    argv.insert(argv.end(), files.begin(), files.end());
    return pki::RunProgram(argv) == 0 ? cabinet : std::string();
}

}  // namespace trusttest

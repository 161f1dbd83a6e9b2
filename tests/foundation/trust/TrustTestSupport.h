// Helpers of the trust validation tests: signed copies, trusted list files, cabinets and a
// program runner.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "testing/TestPki.h"

namespace trusttest {

namespace pki = zeltrust::testing;

inline std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // test paths are ASCII
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string Copy(const std::string& source, const std::string& target, bool withSignature) {
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(target + ".sig");
    if (withSignature) {
        std::filesystem::copy_file(source + ".sig", target + ".sig");
    }
    return target;
}

inline std::string SignedCopy(const std::string& source, const std::string& target,
                              const zeltrust::SigningCredential& credential) {
    Copy(source, target, false);
    zeltrust::SignFile(target, credential);
    return target;
}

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

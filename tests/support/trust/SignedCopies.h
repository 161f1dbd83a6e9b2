// Helpers of the trust tests: files read and written whole, and copies of a test library with
// or without a signature.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/TestPki.h"

namespace trusttest {

inline std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // test paths are ASCII
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` to `path`, making its folder first.
inline void WriteFile(const std::string& path, const std::string& bytes) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A copy of `source` at `target`, with the build signature of `source` beside it when
// `withSignature`, else without any.
inline std::string Copy(const std::string& source, const std::string& target, bool withSignature) {
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(target + ".sig");
    if (withSignature) {
        std::filesystem::copy_file(source + ".sig", target + ".sig",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    return target;
}

inline std::string UnsignedCopy(const std::string& source, const std::string& target) {
    return Copy(source, target, false);
}

inline std::string BuildSignedCopy(const std::string& source, const std::string& target) {
    return Copy(source, target, true);
}

// A copy of `source` signed with `credential`.
inline std::string SignedCopy(const std::string& source, const std::string& target,
                              const zeltrust::SigningCredential& credential,
                              const zeltrust::SignOptions& options = {}) {
    UnsignedCopy(source, target);
    zeltrust::SignFile(target, credential, options);
    return target;
}

}  // namespace trusttest

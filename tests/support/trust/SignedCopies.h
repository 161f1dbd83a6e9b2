// Helpers of the trust tests: files read and written whole, and copies of a test library with
// or without a signature.
#pragma once

#include <string>

#include "support/SignedCopy.h"
#include "testing/TestPki.h"

namespace trusttest {

inline std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // test paths are ASCII
}

inline std::string ReadFile(const std::string& path) {
    return zeltest::ReadWholeFile(path);
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    zeltest::WriteWholeFile(path, bytes);
}

// A copy of `source` at `target`, with the build signature of `source` beside it when
// `withSignature`, else without any.
inline std::string Copy(const std::string& source, const std::string& target, bool withSignature) {
    return zeltest::CopyBinary(
        source, target, withSignature ? zeltest::CopyKind::Signed : zeltest::CopyKind::Unsigned);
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

// Helpers of the signature and loader tests: copies of the test library, signed as a test needs.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include "testing/TestPki.h"

namespace trusttest {

inline std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // test paths are ASCII
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A copy of `source` at `target`, without a signature.
inline std::string UnsignedCopy(const std::string& source, const std::string& target) {
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(target + ".sig");
    return target;
}

// A copy of `source` with its build signature beside it.
inline std::string BuildSignedCopy(const std::string& source, const std::string& target) {
    UnsignedCopy(source, target);
    std::filesystem::copy_file(source + ".sig", target + ".sig",
                               std::filesystem::copy_options::overwrite_existing);
    return target;
}

// A copy of `source` signed with `credential`.
inline std::string SignedCopy(const std::string& source, const std::string& target,
                              const zeltrust::SigningCredential& credential,
                              const zeltrust::SignOptions& options = {}) {
    UnsignedCopy(source, target);
    zeltrust::SignFile(target, credential, options);
    return target;
}

// A WinVerifyTrust request for one file, as the trust validation makes it.
struct FileTrustRequest {
    explicit FileTrustRequest(const std::string& path, DWORD providerFlags = 0x1214)
        : wide(Wide(path)) {
        file.cbStruct = sizeof(file);
        file.pcwszFilePath = wide.c_str();
        data.cbStruct = sizeof(data);
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        data.dwStateAction = WTD_STATEACTION_IGNORE;
        data.dwProvFlags = providerFlags;
    }
    FileTrustRequest(const FileTrustRequest&) = delete;
    FileTrustRequest& operator=(const FileTrustRequest&) = delete;

    LONG Verify() {
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        return WinVerifyTrust(nullptr, &action, &data);
    }

    std::u16string wide;
    WINTRUST_FILE_INFO file{};
    WINTRUST_DATA data{};
};

inline LONG VerifyFile(const std::string& path, DWORD providerFlags = 0x1214) {
    return FileTrustRequest(path, providerFlags).Verify();
}

}  // namespace trusttest

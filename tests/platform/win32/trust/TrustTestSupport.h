// Helpers of the signature and loader tests: signed copies of the test library (shared with the
// other trust tests) and a WinVerifyTrust request as the trust validation makes it.
#pragma once

#include <string>

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include "support/trust/SignedCopies.h"

namespace trusttest {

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

// WinVerifyTrust: whether a file carries a valid signature of a trusted publisher.
//
// A file is accepted when its signature (the detached "<file>.sig" or a script's "// SIG //"
// block) covers the file's exact bytes, its signer's chain ends in a root the machine trusts
// (the build's root and "<machine root>/trust/roots/*.pem"), the signer certificate carries the
// code-signing usage and every certificate was valid at the signing time the signature carries.
//
// Differences from Windows: WTD_CHOICE_FILE with WINTRUST_ACTION_GENERIC_VERIFY_V2 only; the
// file is named by its path (hFile must be null); there is no UI and no revocation check, so the
// UI, revocation and URL-retrieval settings change nothing.
#pragma once

#include "minwindef.h"
#include "wincrypt.h"

typedef struct WINTRUST_FILE_INFO_ {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;

typedef struct _WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
        void* pCatalog;
        void* pBlob;
        void* pSgnr;
        void* pCert;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
} WINTRUST_DATA, *PWINTRUST_DATA;

#define WTD_UI_ALL 1u
#define WTD_UI_NONE 2u
#define WTD_UI_NOBAD 3u
#define WTD_UI_NOGOOD 4u
#define WTD_REVOKE_NONE 0x0u
#define WTD_REVOKE_WHOLECHAIN 0x1u
#define WTD_CHOICE_FILE 1u
#define WTD_STATEACTION_IGNORE 0x0u
#define WTD_STATEACTION_VERIFY 0x1u
#define WTD_STATEACTION_CLOSE 0x2u
#define WTD_NO_POLICY_USAGE_FLAG 0x00000004u
#define WTD_REVOCATION_CHECK_NONE 0x00000010u
#define WTD_HASH_ONLY_FLAG 0x00000200u
#define WTD_CACHE_ONLY_URL_RETRIEVAL 0x00001000u

// Returns 0 when the file is trusted, else the reason (TRUST_E_NOSIGNATURE, TRUST_E_BAD_DIGEST,
// CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING, CERT_E_EXPIRED, CERT_E_WRONG_USAGE,
// TRUST_E_CERT_SIGNATURE, CRYPT_E_FILE_ERROR when the file cannot be read, …).
WINBASEAPI LONG WINAPI WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);

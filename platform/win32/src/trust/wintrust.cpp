// WinVerifyTrust over the layer's signature check.
#include "wintrust.h"

#include <cstring>

#include "com/ComGuard.h"
#include "file/Paths.h"
#include "softpub.h"
#include "trust/Verify.h"

using namespace win32;

namespace {

// The state a WTD_STATEACTION_VERIFY call leaves for its WTD_STATEACTION_CLOSE call.
struct VerifyState {
    // The close action deletes hWVTStateData only when this tag matches, and the tag is zeroed
    // just before delete.
    static constexpr uint32_t kTag = 0x57565453;  // "WVTS"
    uint32_t tag = kTag;
};

// Compares all GUID bytes; only the generic verify action is supported.
bool IsGenericVerify(const GUID* action) {
    static const GUID kGenericVerify = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return action != nullptr && std::memcmp(action, &kGenericVerify, sizeof(GUID)) == 0;
}

}  // namespace

WINBASEAPI LONG WINAPI WinVerifyTrust(HWND /*hwnd*/, GUID* pgActionID, LPVOID pWVTData) {
    return win32::ComGuard([&]() -> HRESULT {
        auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
        if (!IsGenericVerify(pgActionID)) {
            return TRUST_E_PROVIDER_UNKNOWN;
        }
        // cbStruct must reach at least the hWVTStateData offset, or the call is rejected with
        // E_INVALIDARG.
        if (data == nullptr || data->cbStruct < offsetof(WINTRUST_DATA, hWVTStateData)) {
            return E_INVALIDARG;
        }
        // Close only frees the state left by a verify call and clears the handle; it checks no
        // signature.
        if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
            auto* state = static_cast<VerifyState*>(data->hWVTStateData);
            if (state != nullptr && state->tag == VerifyState::kTag) {
                state->tag = 0;
                delete state;
            }
            data->hWVTStateData = nullptr;
            return S_OK;
        }
        if (data->dwStateAction != WTD_STATEACTION_IGNORE &&
            data->dwStateAction != WTD_STATEACTION_VERIFY) {
            return E_INVALIDARG;
        }
        if (data->dwUnionChoice != WTD_CHOICE_FILE) {
            return TRUST_E_SUBJECT_FORM_UNKNOWN;
        }
        const WINTRUST_FILE_INFO* file = data->pFile;
        if (file == nullptr || file->pcwszFilePath == nullptr) {
            return E_INVALIDARG;
        }
        // Only path-based checks are supported; an open file handle is refused.
        if (file->hFile != nullptr && file->hFile != INVALID_HANDLE_VALUE) {
            return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
        }
        const auto path = ToLinuxPath(file->pcwszFilePath);
        const HRESULT result =
            path.ok() ? trust::VerifyFileSignature(path.value) : CRYPT_E_FILE_ERROR;
        if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
            // Created whatever the result, so each WTD_STATEACTION_VERIFY call needs a matching
            // WTD_STATEACTION_CLOSE call to free it.
            data->hWVTStateData = new VerifyState();
        }
        return result;
    });
}

// The platform trust library: answers whether a file is trusted through a validation interface
// that its export NotComDllGetInterface hands out under the names "OrvValidationControl2" and
// "OrvValidationControl". Its verdict is the platform's signature check (WinVerifyTrust).
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
#include <zelguard.h>

#include <cstring>

namespace {

struct ValidationResult {
    DWORD status;  // bit 1: the verdict counts
    DWORD trust;   // bit 0 (older platforms) and bit 3 (from 15.5 on): trusted
};

// The interface's table: five operations of the platform's own, then the validation.
struct IValidationControl {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVersion(DWORD* version) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved() = 0;
    virtual HRESULT STDMETHODCALLTYPE Validate(LPCWSTR path, DWORD requestFlags,
                                               ValidationResult* result) = 0;

protected:
    ~IValidationControl() = default;
};

constexpr DWORD kVerdictCounts = 2;
constexpr DWORD kTrustedBits = 1 | 8;
constexpr DWORD kKnownRequests = 4 | 0x200;

class ValidationControl final : public IValidationControl {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        if (object != nullptr) {
            *object = nullptr;
        }
        return E_NOINTERFACE;
    }
    // The object is static and the library pins itself: counting changes nothing.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetVersion(DWORD* version) override {
        if (version == nullptr) {
            return E_POINTER;
        }
        *version = 1505;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved() override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Validate(LPCWSTR path, DWORD requestFlags,
                                       ValidationResult* result) override {
        return zel::ComGuard([&]() -> HRESULT {
            if (result == nullptr) {
                return E_POINTER;
            }
            result->status = 0;
            result->trust = 0;
            if (path == nullptr || path[0] == u'\0' || (requestFlags & ~kKnownRequests) != 0) {
                return E_INVALIDARG;
            }
            WINTRUST_FILE_INFO file{};
            file.cbStruct = sizeof(file);
            file.pcwszFilePath = path;
            WINTRUST_DATA data{};
            data.cbStruct = sizeof(data);
            data.dwUIChoice = WTD_UI_NONE;
            data.fdwRevocationChecks = WTD_REVOKE_NONE;
            data.dwUnionChoice = WTD_CHOICE_FILE;
            data.pFile = &file;
            data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
            GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
            const LONG verdict = WinVerifyTrust(nullptr, &action, &data);
            result->status = kVerdictCounts;
            result->trust = verdict == 0 ? kTrustedBits : 0;
            return verdict == 0 ? S_OK : S_FALSE;
        });
    }
};

ValidationControl g_control;

}  // namespace

// Hands out the validation interface by name; 0 on success, ERROR_NOT_FOUND for another name.
// The library keeps itself loaded from then on, so the interface outlives the caller's handle.
extern "C" __attribute__((visibility("default"))) DWORD NotComDllGetInterface(const char* name,
                                                                              void** out) {
    return zel::GuardError([&]() -> DWORD {
        if (out == nullptr || name == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        *out = nullptr;
        if (std::strcmp(name, "OrvValidationControl2") != 0 &&
            std::strcmp(name, "OrvValidationControl") != 0) {
            return ERROR_NOT_FOUND;
        }
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(
                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                reinterpret_cast<LPCWSTR>(&g_control), &self)) {
            return GetLastError();
        }
        *out = static_cast<IValidationControl*>(&g_control);
        return ERROR_SUCCESS;
    });
}

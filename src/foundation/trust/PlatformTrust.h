// The platform's trust service: the validation interface of the platform trust library
// "qntrust", found through its export NotComDllGetInterface.
#pragma once

#include <windows.h>

#include <string>

// Marks a function that calls objects of other libraries (the platform's, COM servers'), which
// need not be C++ and so carry no type information for the sanitizer's dynamic type check.
#define TRUST_NO_SANITIZE_VPTR __attribute__((no_sanitize("vptr")))

namespace Ambertide::trust {

// Filled by the validation operation; zeroed by the caller before the call.
struct PlatformResult {
    DWORD status;  // bit 1 (2): the verdict counts
    DWORD trust;   // bit 0 (1): trusted up to platform version 1504; bit 3 (8): from 1505 on
};

// The library's validation interface. Only the sixth operation is called here; the others
// belong to the platform. A plain abstract class without a virtual destructor, so the slots are
// the designed ones.
struct IOrvValidationControl {
    virtual void STDMETHODCALLTYPE Reserved1() = 0;
    virtual void STDMETHODCALLTYPE Reserved2() = 0;
    virtual void STDMETHODCALLTYPE Reserved3() = 0;
    virtual void STDMETHODCALLTYPE Reserved4() = 0;
    virtual void STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Validate(LPCWSTR path, DWORD requestFlags,
                                               PlatformResult* result) = 0;

protected:
    ~IOrvValidationControl() = default;
};

using NotComDllGetInterfaceFn = DWORD (*)(const char* name, void** out);

inline constexpr char16_t kPlatformKey[] = u"Software\\Quillon\\Slatewell";
inline constexpr char16_t kPlatformVersionValue[] = u"slatewell_version";
inline constexpr char16_t kPlatformInstallDirValue[] = u"szInstallDir64";
inline constexpr DWORD kDefaultPlatformVersion = 1504;

// The platform version a version text stands for: major × 100 + minor when (major, minor) is at
// least (15, 4), else 1504.
DWORD PlatformVersionFromText(std::u16string_view text);

// Looks up an interface of the platform trust library in the install folder the registry
// names. The library must pass WinVerifyTrust (0 only) and the local signer check, checked on
// the same open file it is loaded from; it keeps itself loaded while the interface lives.
// Returns 0 and the interface, or the error that stopped the lookup.
DWORD GetTrustLibraryInterface(const char* name, void** out);

}  // namespace Ambertide::trust

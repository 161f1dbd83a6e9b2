/*
 * Decides whether a file may be trusted. TrustValidator::checkFile asks the platform trust
 * interface first and, when that does not confirm the file, falls back to CheckAgainstSignerLists.
 * That local path runs CheckOnce, which picks either the process store's trusted list (completed
 * by the built-in organisations and roots) or the built-in lists, and passes the choice to
 * VerifySigners. A failing ".cab" file gets one more pass after its embedded list is installed.
 * The validator is built once, from a registry version value and whichever of two platform
 * interfaces the trust library yields.
 */
#include "foundation/trust/TrustValidator.h"

#include <winreg.h>

#include <string>

#include "foundation/trust/SignerCheck.h"
#include "foundation/trust/TrustedListStore.h"
#include "zel_signing.h"

namespace Ambertide::trust {
namespace {

// Platform versions at or above this get the other Validate flag and the other trust bit in
// checkWithPlatform.
constexpr DWORD kNewPlatformVersion = 1505;

// A stored list that names no organisation or no root adds no signer: where it is empty (or
// leaves a part out), the built-in organisations and roots count instead of "anyone".
SignerLists CompletedBy(const SignerLists& lists, const SignerLists& builtIn) {
    // Works on a copy, so the store's lists, read under its shared lock, stay untouched; the
    // version and refused serials pass through as stored.
    SignerLists completed = lists;
    // An ORG section that is present but empty counts the same as an absent one, so it falls back
    // to the built-in names instead of accepting any name.
    if (!completed.organisations || completed.organisations->empty()) {
        completed.organisations = builtIn.organisations;
    }
    if (completed.rootDigests.empty()) {
        completed.rootDigests = builtIn.rootDigests;
    }
    return completed;
}

// Runs the check inside withLists so the lists are read under the store's shared lock; when the
// store holds no lists the callback does not run and the result stays false.
bool VerifyWithStore(const WCHAR* path, const SignerLists& builtIn) {
    bool trusted = false;
    TrustedListStore::processStore().withLists([&](const SignerLists& lists) {
        trusted = VerifySigners(path, CompletedBy(lists, builtIn));
    });
    return trusted;
}

// Example: the store is not loaded yet and the file is signed under a root that only the trusted
// list names. The built-in check fails, load() succeeds, and a stored version of 9 (above the
// built-in 7) lets the stored lists decide; a stored version of 7 or lower is ignored.
bool CheckOnce(const WCHAR* path, const SignerLists& builtIn) {
    TrustedListStore& store = TrustedListStore::processStore();
    if (store.isLoaded()) {
        if (VerifyWithStore(path, builtIn)) {
            return true;
        }
        // Another process may have replaced the list since it was loaded here.
        return GlobalFindAtomW(kTrustedListChangedAtom) != 0 && store.reload() &&
               VerifyWithStore(path, builtIn);
    }
    // Before any load the built-in lists are tried first, so a file they accept needs no read of
    // the trusted list.
    if (VerifySigners(path, builtIn)) {
        return true;
    }
    if (!store.load()) {
        return false;
    }
    // The loaded list stays loaded even when its version is too low, so later calls take the
    // isLoaded branch and use the completed stored lists.
    return store.version() > builtIn.version && VerifyWithStore(path, builtIn);
}

// Looks only at the text after the last dot, and only when that dot lies in the final path
// component; ASCII capitals are folded, so "A.CAB" matches and "dir.cab\file" does not.
bool IsCabinet(const WCHAR* path) {
    const std::u16string text(path);
    const size_t slash = text.find_last_of(u"/\\");
    const size_t dot = text.rfind(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) {
        return false;
    }
    std::u16string extension = text.substr(dot);
    for (char16_t& c : extension) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return extension == u".cab";
}

}  // namespace

// Built once, on the first call; version 7 is what a stored list must exceed in CheckOnce to take
// over.
const SignerLists& BuiltInSignerLists() {
    static const SignerLists lists = [] {
        SignerLists built;
        built.version = 7;
        built.organisations = std::vector<std::u16string>{zel_signing::kOrganisation};
        built.rootDigests.emplace_back(std::begin(zel_signing::kRootSha1),
                                       std::end(zel_signing::kRootSha1));
        return built;
    }();
    return lists;
}

// Example: a ".cab" file that fails the first pass has its "trusted.js" member installed (only
// when that member is signed and newer) and is then checked again; any other file gets a single
// pass.
bool CheckAgainstSignerLists(const WCHAR* path, const SignerLists& builtIn) {
    if (CheckOnce(path, builtIn)) {
        return true;
    }
    return IsCabinet(path) && updateTrustedListFromCabinet(path) && CheckOnce(path, builtIn);
}

// CreateTrustValidator runs once, at the first call, and its result lives for the rest of the
// process.
TrustValidator& TrustValidator::instance() {
    static TrustValidator validator = CreateTrustValidator();
    return validator;
}

TrustValidator CreateTrustValidator() {
    HKEY key = nullptr;
    // Without the platform key the validator has version 0 and no interface, so checkWithPlatform
    // denies every file and checkFile relies on the signer lists.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPlatformKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS) {
        return TrustValidator(0, nullptr);
    }
    DWORD version = kDefaultPlatformVersion;
    WCHAR text[64] = {};
    DWORD type = 0;
    DWORD size = sizeof(text) - sizeof(WCHAR);  // 128 bytes, always terminated
    // A value of another type, or a failed read, leaves kDefaultPlatformVersion in place.
    if (RegQueryValueExW(key, kPlatformVersionValue, nullptr, &type, reinterpret_cast<BYTE*>(text),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        version = PlatformVersionFromText(text);
    }
    RegCloseKey(key);
    void* platform = nullptr;
    // A nonzero return means the newer interface name was not obtained, so the older name is
    // tried.
    if (GetTrustLibraryInterface("OrvValidationControl2", &platform) != 0) {
        GetTrustLibraryInterface("OrvValidationControl", &platform);
    }
    return TrustValidator(version, static_cast<IOrvValidationControl*>(platform));
}

DWORD TrustValidator::checkFile(const WCHAR* path) const {
    // A null or empty path is refused before any platform or signature work.
    if (path == nullptr || path[0] == u'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    if (checkWithPlatform(path) == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    // Any result from the platform other than success leads to the local check.
    return CheckAgainstSignerLists(path, BuiltInSignerLists()) ? ERROR_SUCCESS
                                                               : ERROR_ACCESS_DENIED;
}

TRUST_NO_SANITIZE_VPTR DWORD TrustValidator::checkWithPlatform(const WCHAR* path) const {
    if (platform_ == nullptr) {
        return ERROR_ACCESS_DENIED;
    }
    // The version chooses both the flag passed to Validate and the trust bit read back; status bit
    // 2 must also be set for success.
    const bool newPlatform = platformVersion_ >= kNewPlatformVersion;
    PlatformResult result{0, 0};
    platform_->Validate(path, newPlatform ? 0x200u : 4u, &result);
    const DWORD trustBit = newPlatform ? 8u : 1u;
    return (result.status & 2u) != 0 && (result.trust & trustBit) != 0 ? ERROR_SUCCESS
                                                                       : ERROR_ACCESS_DENIED;
}

}  // namespace Ambertide::trust

// Whether the system may run code from a file: the platform's trust service when it is
// installed, else (or when it does not confirm the file) the local signature check against the
// signer lists (built in, or the trusted list when it is newer).
#pragma once

#include <windows.h>

#include "foundation/trust/PlatformTrust.h"
#include "foundation/trust/SignerLists.h"

namespace Ambertide::trust {

class TrustValidator {
public:
    // The validator of this deliverable, made on first use (registry, platform library).
    static TrustValidator& instance();

    // A validator with a given platform version and interface (null: no platform).
    TrustValidator(DWORD platformVersion, IOrvValidationControl* platform)
        : platformVersion_(platformVersion), platform_(platform) {}

    // 0 trusted, 5 not trusted, 87 for a null or empty path.
    DWORD checkFile(const WCHAR* path) const;
    DWORD checkWithPlatform(const WCHAR* path) const;

    DWORD platformVersion() const { return platformVersion_; }

private:
    DWORD platformVersion_;
    IOrvValidationControl* platform_;  // never released
};

// The validator's state as the registry and the platform library give it (step by step as
// the first instance() call does).
TrustValidator CreateTrustValidator();

// The local check with the list selection: the trusted list when loaded (reloaded once after
// another process replaced it), else the built-in lists and then a newer trusted list; a ".cab"
// file that fails may carry a newer trusted list, which is installed and the check repeated.
bool CheckAgainstSignerLists(const WCHAR* path, const SignerLists& builtIn);

}  // namespace Ambertide::trust

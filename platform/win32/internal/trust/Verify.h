// The signature check behind WinVerifyTrust, the loader's and COM's trust checks.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "trust/OpenSsl.h"

namespace win32::trust {

// Parses a DER CMS signature; null unless it is SignedData without content of its own.
WIN32_INTERNAL CmsPtr ParseSignature(const std::vector<uint8_t>& der);

// The signing time a signer's signed attributes carry, if any.
WIN32_INTERNAL std::optional<time_t> SigningTime(CMS_SignerInfo* signer);

// Whether the file at `path` ("/proc/self/fd/N" included) is signed by a publisher the machine
// trusts: S_OK, or the WinVerifyTrust error that says why not.
WIN32_INTERNAL HRESULT VerifyFileSignature(const std::string& path);

}  // namespace win32::trust

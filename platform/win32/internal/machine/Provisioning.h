// What the content server's provisioning gives a machine: the vault passphrase, in a file of
// one line "VaultPassphrase=<text>" (in this tree the build makes it beside its signing keys;
// see cmake/ZelProvisioning.cmake). The machine set-up copies it into the machine's root-only
// setting; the content server's publishing side encrypts with it.
#pragma once

#include <string>

#include "base/errors.h"

namespace win32 {

// The provisioned passphrase (64 upper-case letters and digits). ERROR_FILE_NOT_FOUND when
// there is no provisioning file, ERROR_ACCESS_DENIED when it cannot be read,
// ERROR_INVALID_DATA when it holds no passphrase of that form. A secret: callers clear their
// copy after use and never log or show it.
WIN32_INTERNAL Result<std::string> ReadProvisionedVaultPassphrase();

// The provisioning file in use: the build's, unless another was set.
WIN32_INTERNAL std::string VaultProvisioningFile();
// Uses another provisioning file from now on (an empty path: the build's again). For tests.
WIN32_INTERNAL void SetVaultProvisioningFile(const std::string& path);

}  // namespace win32

// What the provisioning gives a machine: the vault passphrase, in a file of one line
// "VaultPassphrase=<text>", the scrambler's key texts and the messaging application's service
// keys, in files of "<name>=<text>" lines as the machine's settings hold them (in this tree the
// build makes them beside its signing keys; see cmake/ZelProvisioning.cmake). The machine set-up
// copies them into the machine's settings; the content server's publishing side encrypts with
// the passphrase. No binary holds any of them.
#pragma once

#include <string>

#include "base/errors.h"

namespace win32 {

// The provisioned passphrase (64 upper-case letters and digits). ERROR_FILE_NOT_FOUND when
// there is no provisioning file, ERROR_ACCESS_DENIED when it cannot be read,
// ERROR_INVALID_DATA when it holds no passphrase of that form. A secret: callers clear their
// copy after use and never log or show it.
WIN32_INTERNAL Result<std::string> ReadProvisionedVaultPassphrase();

enum class ProvisionedFile { Vault, ScramblerKeys, ServiceKeys };

// The provisioning file of that kind in use: the build's, unless another was set.
WIN32_INTERNAL std::string ProvisioningFile(ProvisionedFile which);
// Uses another provisioning file of that kind from now on (an empty path: the build's again).
// For tests.
WIN32_INTERNAL void SetProvisioningFile(ProvisionedFile which, const std::string& path);

// The vault passphrase's provisioning file (ProvisioningFile, SetProvisioningFile).
WIN32_INTERNAL std::string VaultProvisioningFile();
WIN32_INTERNAL void SetVaultProvisioningFile(const std::string& path);

}  // namespace win32

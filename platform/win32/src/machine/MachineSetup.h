// Set-up of a fresh emulated machine and the settings files it keeps under its root.
#pragma once

#include <string>

#include "base/errors.h"

namespace win32 {

// "<root>/settings/scrambler.keys": the scrambler key texts, mode 0600, owned by root.
WIN32_INTERNAL Result<std::string> ScramblerKeysPath();

// "<root>/settings/service.keys": the messaging application's keys towards the service
// platform, mode 0600, owned by root.
WIN32_INTERNAL Result<std::string> ServiceKeysPath();

// "<root>/settings/vault.keys": the passphrase of the vault files (as provisioned), mode 0600,
// owned by root.
WIN32_INTERNAL Result<std::string> VaultKeysPath();

// Creates what is missing; see ZelSetUpMachine.
[[nodiscard]] WIN32_INTERNAL DWORD SetUpMachine();

// The key text for ZEL_SCRAMBLER_KEY_*.
WIN32_INTERNAL Result<std::string> ReadScramblerKey(DWORD which);

// The key text for ZEL_SERVICE_KEY_*.
WIN32_INTERNAL Result<std::string> ReadServiceKey(DWORD which);

// The vault passphrase.
WIN32_INTERNAL Result<std::string> ReadVaultPassphrase();

}  // namespace win32

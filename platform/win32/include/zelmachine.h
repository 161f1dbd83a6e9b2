// Set-up and settings of the emulated machine (the folder named by ZEL_MACHINE_ROOT). Not part
// of the Windows API: this is what a Windows installation provides before any program runs.
#pragma once

#include "minwindef.h"

// Prepares the machine: the registry database with its hive roots, and the machine's settings
// files where they are missing (existing ones are kept): the key texts with their fixed
// defaults, and the vault passphrase that the content server's provisioning gives (no binary
// holds it). The settings files are written only by root; for other users they must already
// exist. When the vault passphrase is to be written and the provisioning cannot be read, the
// set-up writes no settings file and fails with that error: ERROR_FILE_NOT_FOUND without a
// provisioning file, ERROR_INVALID_DATA when it holds no passphrase of the form below.
WINBASEAPI DWORD WINAPI ZelSetUpMachine(void);

// The four key texts of the system's scrambled values (38 ASCII characters each, a GUID in
// braces), kept in a settings file of the machine that only root may read.
#define ZEL_SCRAMBLER_KEY_REGISTRY 1
#define ZEL_SCRAMBLER_KEY_INI 2
#define ZEL_SCRAMBLER_KEY_DEFAULT 3
#define ZEL_SCRAMBLER_KEY_AUTOMATION 4
#define ZEL_SCRAMBLER_KEY_LENGTH 38

// Copies the key text (without a terminator) into buffer; *size is the buffer size in bytes in
// and the text length out. ERROR_FILE_NOT_FOUND when the machine was never set up,
// ERROR_ACCESS_DENIED for a caller that may not read it, ERROR_INVALID_DATA for a damaged file,
// ERROR_MORE_DATA for a short buffer.
WINBASEAPI DWORD WINAPI ZelGetScramblerKey(DWORD which, LPSTR buffer, LPDWORD size);

// The keys the messaging application presents to the service platform for its web-service
// tokens, kept in a settings file of the machine that only root may read: the application key
// (32 upper-case hexadecimal digits and three upper-case letters) and the shared key (the
// Base64 form of 32 bytes). They are secrets: callers never log or show them.
#define ZEL_SERVICE_KEY_APPLICATION 1
#define ZEL_SERVICE_KEY_SHARED 2
#define ZEL_SERVICE_APPLICATION_KEY_LENGTH 35
#define ZEL_SERVICE_SHARED_KEY_LENGTH 44

// Copies the key text (without a terminator) into buffer, with the results of
// ZelGetScramblerKey.
WINBASEAPI DWORD WINAPI ZelGetServiceKey(DWORD which, LPSTR buffer, LPDWORD size);

// The passphrase of the encrypted vault files: 64 characters, each an upper-case letter A to Z or
// a digit, the same on every machine (the content server encrypts the files it publishes with
// it, and its provisioning gives it to the machine's set-up), kept in a settings file of the
// machine that only root may read. A secret: callers pass it to the database library, then
// clear their copy, and never log or show it.
#define ZEL_VAULT_PASSPHRASE_LENGTH 64

// Copies the passphrase (without a terminator) into buffer, with the results of
// ZelGetScramblerKey.
WINBASEAPI DWORD WINAPI ZelGetVaultPassphrase(LPSTR buffer, LPDWORD size);

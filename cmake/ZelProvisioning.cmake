# What the content server's provisioning gives this build's machines: the vault passphrase.
#
# At configure time the build makes it when it has none (never committed), in the build's PKI
# folder beside the signing keys: "vault.passphrase", root's alone (mode 0600), one line
# "VaultPassphrase=<text>", the text 64 upper-case hexadecimal digits (32 random bytes). The
# machine set-up writes it into a machine's root-only setting, and the content server's
# publishing side (vaultfile) encrypts with it. No binary holds the passphrase: they hold the
# file's path, from the generated "zel_provisioning.h" (target ZelProvisioning::config).
include_guard(GLOBAL)

set(ZEL_VAULT_PASSPHRASE_FILE ${ZEL_SIGNING_DIR}/vault.passphrase)

if(NOT EXISTS ${ZEL_VAULT_PASSPHRASE_FILE})
    set(temporary ${ZEL_VAULT_PASSPHRASE_FILE}.new)
    # Made under a umask of 077, so the text is never readable by others, not even for a moment.
    execute_process(
        COMMAND sh -c "umask 077 && '${ZEL_OPENSSL}' rand -hex 32 > '${temporary}'"
        ERROR_VARIABLE err RESULT_VARIABLE rc)
    file(READ ${temporary} passphrase)
    string(STRIP "${passphrase}" passphrase)
    string(TOUPPER "${passphrase}" passphrase)
    if(NOT rc EQUAL 0 OR NOT passphrase MATCHES "^[0-9A-F]+$")
        file(REMOVE ${temporary})
        message(FATAL_ERROR "cannot make the vault passphrase: ${err}")
    endif()
    string(LENGTH "${passphrase}" length)
    if(NOT length EQUAL 64)
        file(REMOVE ${temporary})
        message(FATAL_ERROR "cannot make the vault passphrase: ${length} digits")
    endif()
    # Rewriting the file keeps its mode.
    file(WRITE ${temporary} "VaultPassphrase=${passphrase}\n")
    file(RENAME ${temporary} ${ZEL_VAULT_PASSPHRASE_FILE})
    unset(passphrase)
endif()

set(ZEL_PROVISIONING_GENERATED ${CMAKE_BINARY_DIR}/generated/provisioning)
file(CONFIGURE OUTPUT ${ZEL_PROVISIONING_GENERATED}/zel_provisioning.h CONTENT "// Generated at configure time. Do not edit.
#pragma once

namespace zel_provisioning {

// The file the content server's provisioning gives this build's machines: the line
// \"VaultPassphrase=<text>\" (the file, not the text, is named here).
inline constexpr char kVaultPassphraseFile[] = \"@ZEL_VAULT_PASSPHRASE_FILE@\";

}  // namespace zel_provisioning
" @ONLY)

add_library(zel_provisioning_config INTERFACE)
add_library(ZelProvisioning::config ALIAS zel_provisioning_config)
target_include_directories(zel_provisioning_config INTERFACE ${ZEL_PROVISIONING_GENERATED})

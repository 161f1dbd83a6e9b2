# What the provisioning gives this build's machines: the vault passphrase, the scrambler's key
# texts and the messaging application's service keys.
#
# At configure time the build makes it when it has none (never committed), in the build's PKI
# folder beside the signing keys: "vault.passphrase", root's alone (mode 0600), one line
# "VaultPassphrase=<text>", the text 64 upper-case hexadecimal digits (32 random bytes). The
# machine set-up writes it into a machine's root-only setting, and the content server's
# publishing side (vaultfile) encrypts with it. The key texts and service keys are fixed texts,
# written the same way into "scrambler.keys" and "service.keys" there; the machine set-up copies
# them into the machine's settings. No binary holds any of them: they hold the files' paths, from
# the generated "zel_provisioning.h" (target ZelProvisioning::config).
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

# zel_provision_file(path text)
# Writes the text to the file when it has none, root's alone (mode 0600) from the moment it is
# made.
function(zel_provision_file path text)
    if(EXISTS ${path})
        return()
    endif()
    set(temporary ${path}.new)
    execute_process(COMMAND sh -c "umask 077 && : > '${temporary}'"
        ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot make ${path}: ${err}")
    endif()
    # Rewriting the file keeps its mode.
    file(WRITE ${temporary} "${text}")
    file(RENAME ${temporary} ${path})
endfunction()

# The key texts of the scrambled registry and INI values, in the form of the machine's setting
# (settings/scrambler.keys). Fixed texts: values scrambled on a machine so far stay readable.
set(ZEL_SCRAMBLER_KEYS_FILE ${ZEL_SIGNING_DIR}/scrambler.keys)
zel_provision_file(${ZEL_SCRAMBLER_KEYS_FILE} "\
RegistryValueKey={6F1C3A52-9B0E-4D27-8A43-C5E19D07B2F8}
IniValueKey={0D8E4B71-3C25-4F9A-B6E2-71A9F05C3D14}
DefaultKey={A93F6E20-58D1-4B0C-9E7A-2C4D81F6B35E}
AutomationKey={C36BE93A-132E-4843-861D-61AADC4BE2E4}
")

# The keys the messaging application presents to the service platform for its web-service
# tokens, in the form of the machine's setting (settings/service.keys). Fixed texts: the
# platform's token tables hold the same.
set(ZEL_SERVICE_KEYS_FILE ${ZEL_SIGNING_DIR}/service.keys)
zel_provision_file(${ZEL_SERVICE_KEYS_FILE} "\
ServiceAppKey=7C1E94A05BD23F6880E4A9C17D2B5F03ZEL
ServiceSharedKey=q8Z3mVt1Rk6yLw0PbN4sXe7HcJ2uGd9AfQ5oTi3KjM0=
")

set(ZEL_PROVISIONING_GENERATED ${CMAKE_BINARY_DIR}/generated/provisioning)
file(CONFIGURE OUTPUT ${ZEL_PROVISIONING_GENERATED}/zel_provisioning.h CONTENT "// Generated at configure time. Do not edit.
#pragma once

namespace zel_provisioning {

// The file the content server's provisioning gives this build's machines: the line
// \"VaultPassphrase=<text>\" (the file, not the text, is named here).
inline constexpr char kVaultPassphraseFile[] = \"@ZEL_VAULT_PASSPHRASE_FILE@\";
// The scrambler's key texts: \"RegistryValueKey=\", \"IniValueKey=\", \"DefaultKey=\" and
// \"AutomationKey=\" lines.
inline constexpr char kScramblerKeysFile[] = \"@ZEL_SCRAMBLER_KEYS_FILE@\";
// The service keys: \"ServiceAppKey=\" and \"ServiceSharedKey=\" lines.
inline constexpr char kServiceKeysFile[] = \"@ZEL_SERVICE_KEYS_FILE@\";

}  // namespace zel_provisioning
" @ONLY)

add_library(zel_provisioning_config INTERFACE)
add_library(ZelProvisioning::config ALIAS zel_provisioning_config)
target_include_directories(zel_provisioning_config INTERFACE ${ZEL_PROVISIONING_GENERATED})

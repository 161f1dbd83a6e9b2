# Code signing of the build's own binaries.
#
# At configure time the build makes its own small PKI in the build tree when it has none (never
# committed): a root, an intermediate and two code-signing certificates (one for binaries, one for
# the trusted list), all carrying the organisation name the signer lists expect. Every shared
# library and program linked afterwards gets a detached CMS signature "<file>.sig" beside it,
# written by the link step itself, so targets need nothing of their own to be signed.
#
# Other CMake files may call:
#   zel_signing_command(<out-var> <file>)   the command list that signs <file> into <file>.sig
#   target ZelSigning::config               include path of the generated "zel_signing.h"
# and read ZEL_SIGNING_DIR (the PKI folder: root.pem, intermediate.pem, signer.pem/.key,
# list-signer.pem/.key, chain.pem).
include_guard(GLOBAL)

find_program(ZEL_OPENSSL openssl REQUIRED)

set(ZEL_SIGNING_ORGANISATION "Quillon Build Signing" CACHE STRING
    "Organisation name of the build's code-signing certificates")
set(ZEL_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)

function(_zel_openssl)
    execute_process(COMMAND ${ZEL_OPENSSL} ${ARGN}
        WORKING_DIRECTORY ${ZEL_SIGNING_DIR}
        OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
    endif()
endfunction()

# A certificate signed by `issuer` (or self-signed when issuer is empty).
function(_zel_make_cert name subject extensions issuer)
    _zel_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${name}.key)
    if(issuer STREQUAL "")
        _zel_openssl(req -new -x509 -key ${name}.key -subj ${subject} -days 7300 -sha256
            -config extensions.cnf -extensions ${extensions} -out ${name}.pem)
    else()
        _zel_openssl(req -new -key ${name}.key -subj ${subject} -config extensions.cnf -out ${name}.csr)
        string(RANDOM LENGTH 16 ALPHABET 0123456789ABCDEF serial)
        _zel_openssl(x509 -req -in ${name}.csr -CA ${issuer}.pem -CAkey ${issuer}.key
            -set_serial 0x1${serial} -days 3650 -sha256
            -extfile extensions.cnf -extensions ${extensions} -out ${name}.pem)
        file(REMOVE ${ZEL_SIGNING_DIR}/${name}.csr)
    endif()
endfunction()

if(NOT EXISTS ${ZEL_SIGNING_DIR}/complete)
    file(REMOVE_RECURSE ${ZEL_SIGNING_DIR})
    file(MAKE_DIRECTORY ${ZEL_SIGNING_DIR})
    file(WRITE ${ZEL_SIGNING_DIR}/extensions.cnf "[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[codesign]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")
    set(org ${ZEL_SIGNING_ORGANISATION})
    _zel_make_cert(root "/O=${org}/CN=${org} Root" root "")
    _zel_make_cert(intermediate "/O=${org}/CN=${org} Code Signing CA" intermediate root)
    _zel_make_cert(signer "/O=${org}/CN=${org}" codesign intermediate)
    _zel_make_cert(list-signer "/O=${org}/CN=${org}" codesign intermediate)
    file(READ ${ZEL_SIGNING_DIR}/intermediate.pem chain)
    file(WRITE ${ZEL_SIGNING_DIR}/chain.pem "${chain}")
    _zel_openssl(x509 -in root.pem -outform DER -out root.der)
    _zel_openssl(x509 -in list-signer.pem -outform DER -out list-signer.der)
    file(GLOB keys ${ZEL_SIGNING_DIR}/*.key)
    file(CHMOD ${keys} PERMISSIONS OWNER_READ OWNER_WRITE)
    file(WRITE ${ZEL_SIGNING_DIR}/complete "")
endif()

# Optimised builds without sanitizers (what the demo and the benchmarks run) keep each binary's
# debug information beside it in "<file>.debug", which debuggers and symbolizers find through
# the binary's debug link, as installed software ships it: every load of a signed library
# hashes the whole file, and the debug information was most of it.
set(_zel_split_debug "")
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT ZEL_SANITIZE AND NOT ZEL_FUZZ AND CMAKE_OBJCOPY)
    set(_zel_split_debug "# Moves the debug information to \"$1.debug\" first.
'${CMAKE_OBJCOPY}' --only-keep-debug \"$1\" \"$1.debug\" || exit 1
'${CMAKE_OBJCOPY}' --strip-debug --add-gnu-debuglink=\"$1.debug\" \"$1\" || exit 1
")
endif()

# The signing step of the link rules: a small script, so the rules stay readable.
file(CONFIGURE OUTPUT ${ZEL_SIGNING_DIR}/sign-file CONTENT "#!/bin/sh
# Writes the detached signature of the file \"$1\" to \"$1.sig\".
${_zel_split_debug}exec '${ZEL_OPENSSL}' cms -sign -binary -nosmimecap -md sha256 -outform DER \\
    -signer '${ZEL_SIGNING_DIR}/signer.pem' -inkey '${ZEL_SIGNING_DIR}/signer.key' \\
    -certfile '${ZEL_SIGNING_DIR}/chain.pem' -in \"$1\" -out \"$1.sig\"
" @ONLY)
file(CHMOD ${ZEL_SIGNING_DIR}/sign-file PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

function(zel_signing_command out file)
    set(${out} ${ZEL_SIGNING_DIR}/sign-file ${file} PARENT_SCOPE)
endfunction()

foreach(lang C CXX)
    foreach(rule LINK_EXECUTABLE CREATE_SHARED_LIBRARY CREATE_SHARED_MODULE)
        if(DEFINED CMAKE_${lang}_${rule} AND NOT CMAKE_${lang}_${rule} MATCHES "sign-file")
            set(CMAKE_${lang}_${rule} "${CMAKE_${lang}_${rule}} && ${ZEL_SIGNING_DIR}/sign-file <TARGET>")
        endif()
    endforeach()
endforeach()

# The built-in signer set and trust anchors, read from the PKI: "zel_signing.h".
file(SHA1 ${ZEL_SIGNING_DIR}/root.der ZEL_SIGNING_ROOT_SHA1)
file(SHA1 ${ZEL_SIGNING_DIR}/list-signer.der ZEL_SIGNING_LIST_SIGNER_SHA1)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " ZEL_SIGNING_ROOT_SHA1_BYTES ${ZEL_SIGNING_ROOT_SHA1})
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " ZEL_SIGNING_LIST_SIGNER_SHA1_BYTES
    ${ZEL_SIGNING_LIST_SIGNER_SHA1})
file(READ ${ZEL_SIGNING_DIR}/root.pem ZEL_SIGNING_ROOT_PEM)
set(ZEL_SIGNING_GENERATED ${CMAKE_BINARY_DIR}/generated/signing)
file(CONFIGURE OUTPUT ${ZEL_SIGNING_GENERATED}/zel_signing.h CONTENT "// Generated at configure time from the build's signing PKI. Do not edit.
#pragma once

namespace zel_signing {

// Organisation name carried by the build's code-signing certificates.
inline constexpr char16_t kOrganisation[] = u\"@ZEL_SIGNING_ORGANISATION@\";
// SHA-1 thumbprint of the build's root certificate.
inline constexpr unsigned char kRootSha1[20] = {@ZEL_SIGNING_ROOT_SHA1_BYTES@};
// SHA-1 thumbprint of the certificate that signs the trusted list.
inline constexpr unsigned char kListSignerSha1[20] = {@ZEL_SIGNING_LIST_SIGNER_SHA1_BYTES@};
// The build's root certificate, a trust anchor of the machine's chain engine.
inline constexpr char kRootPem[] = R\"pem(@ZEL_SIGNING_ROOT_PEM@)pem\";

}  // namespace zel_signing
" @ONLY)

add_library(zel_signing_config INTERFACE)
add_library(ZelSigning::config ALIAS zel_signing_config)
target_include_directories(zel_signing_config INTERFACE ${ZEL_SIGNING_GENERATED})

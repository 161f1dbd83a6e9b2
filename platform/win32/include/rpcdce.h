// RPC UUID functions: new random UUIDs and their text form.
#pragma once

#include "minwindef.h"

typedef LONG RPC_STATUS;
typedef unsigned char* RPC_CSTR;

// A new version-4 (random) UUID; RPC_S_OK. Never RPC_S_UUID_LOCAL_ONLY.
WINBASEAPI RPC_STATUS WINAPI UuidCreate(UUID* Uuid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, freed with RpcStringFreeA.
WINBASEAPI RPC_STATUS WINAPI UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);
WINBASEAPI RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* String);

// Authentication settings of COM calls (CoSetProxyBlanket).
#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6
#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define EOAC_NONE 0

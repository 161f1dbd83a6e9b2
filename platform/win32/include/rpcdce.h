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

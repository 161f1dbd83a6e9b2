// Asks NetworkManager on the system bus whether the machine reaches the internet.
#pragma once

#include <string>

#include "base/errors.h"

namespace win32 {

// 1 full connectivity, 0 none/portal/limited, -1 when the question could not be asked. When
// NetworkManager does not know its connectivity (checking switched off) its overall state
// decides: connected globally is 1. `busAddress` empty means the system bus (which
// DBUS_SYSTEM_BUS_ADDRESS may name).
WIN32_INTERNAL int QueryNetworkManagerConnectivity(const std::string& busAddress, int timeoutMs);

// The bus NetworkManager is asked on: "machine/network.ini" [NetworkManager] Bus, empty (the
// system bus) when the file, the machine or the key is missing.
WIN32_INTERNAL std::string NetworkManagerBusAddress();

}  // namespace win32

// Internet connectivity as the machine's network manager reports it: the probe behind the
// Network List Manager class (OsClasses.so) and the test probe of helper::IsConnectedToInternet.
#pragma once

#include "minwindef.h"

// 1 when the machine reaches the internet, 0 when it does not, -1 when the question could not
// be asked (no bus, no network manager, no answer within a few seconds). NetworkManager is asked
// on the bus "machine/network.ini" [NetworkManager] Bus names (an address), else the system bus.
WINBASEAPI INT WINAPI ZelQueryInternetConnectivity(void);

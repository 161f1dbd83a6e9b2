// Internet connectivity as the machine's network manager reports it. This stands in for the
// Network List Manager's IsConnectedToInternet until the COM runtime offers that class.
#pragma once

#include "minwindef.h"

// 1 when the machine reaches the internet, 0 when it does not, -1 when the question could not
// be asked (no system bus, no network manager, no answer within a few seconds).
WINBASEAPI INT WINAPI ZelQueryInternetConnectivity(void);

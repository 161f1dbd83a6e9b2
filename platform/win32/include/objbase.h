// COM base: the runtime functions and CoInitialize.
#pragma once

#include "combaseapi.h"
#include "objidl.h"
#include "rpcdce.h"

// CoInitializeEx with COINIT_APARTMENTTHREADED.
WINOLEAPI CoInitialize(LPVOID pvReserved);

// The one interface version of the module-host platform the system speaks, defined here once:
// the version the framework binds the bus library and the module manager's host table at
// (CreateObject), and the one a module library of the system answers with (GetVersionNum). The
// platform's headers define the same number for their side (Tidewire.h, Brantock.h), kept apart
// on purpose; tests/framework/bus/HeaderContract_test.cpp compares them.
#pragma once

#include <windows.h>

namespace Ostrand {

inline constexpr DWORD PLATFORM_INTERFACE_VERSION = 2001000;

}  // namespace Ostrand

// Why the runner could not open the bus, as far as it can tell without the bus: a caller other
// than root, or a Keelbase "Install Dir" value that cannot name the bus
// library's folder. The bus client's own log says only that the library did not load, so the
// runner looks again at what the load depends on and names the cause an operator can mend.
#pragma once

#include <string>

#include <windows.h>

namespace Quillon::ZEL {

// What the bus's open depends on, read from the machine.
struct BusFacts {
    // The caller's user id: only root (0) runs the runner.
    DWORD userId = 0;
    // Reading HKLM\SOFTWARE\Quillon\Keelbase "Install Dir": 0, ERROR_FILE_NOT_FOUND (no key or
    // no value) or another error number.
    LONG installDirRead = ERROR_SUCCESS;
    // Its type when it was read.
    DWORD installDirType = REG_SZ;
};

// Why a caller other than root is refused ("hobrin runs as root only (uid N)"): its show could
// not be handed over, and the legacy track's objects are root's alone.
std::u16string NotRootText(DWORD userId);

// Reads them from the machine; logs nothing.
BusFacts ProbeBusFacts();

// The hint of a bus that could not be reached, from the facts: the first cause that holds, or
// the bus itself (start-bus status).
std::u16string BusHintText(const BusFacts& facts);

}  // namespace Quillon::ZEL

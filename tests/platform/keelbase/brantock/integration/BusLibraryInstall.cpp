/*
 * Places a signed copy of the bus library in the folder and sets up the machine. It then records
 * the folder, with a trailing slash, as the platform's install folder value in the registry.
 */
#include "BusLibraryInstall.h"

#include <string>

#include <windows.h>
#include <zelmachine.h>

#include "support/InstallDir.h"
#include "support/SignedCopy.h"

namespace brantocktest {

bool InstallBusLibrary(const std::string& folder) {
    zeltest::CopyBinary(ZEL_PATH_Tidewire, folder + "/Tidewire.so", zeltest::CopyKind::Signed);
    if (ZelSetUpMachine() != ERROR_SUCCESS) {
        return false;
    }
    return zeltest::SetInstallDir(u"SOFTWARE\\QUILLON\\KEELBASE", folder + "/") == ERROR_SUCCESS;
}

}  // namespace brantocktest

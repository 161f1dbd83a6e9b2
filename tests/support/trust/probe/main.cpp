// A second process for the trusted list tests: for each line "<path>" on standard input it
// checks the file and answers "<verdict> <trusted list version>".
#include <iostream>
#include <string>

#include "foundation/trust/ModuleTrust.h"
#include "foundation/trust/TrustedListStore.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::u16string path(line.begin(), line.end());  // test paths are ASCII
        const DWORD verdict = IsFileTrusted(path.c_str());
        std::cout << verdict << ' ' << Ambertide::trust::TrustedListStore::processStore().version()
                  << std::endl;
    }
    return 0;
}

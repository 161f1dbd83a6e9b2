// The description of a library to load: its file name and the ordered folders to look for it
// in, which may hold $(Name) tokens.
#pragma once

#include <string>
#include <vector>

namespace Ostrand {

struct LibraryInfo {
    std::u16string name;
    std::vector<std::u16string> searchPaths;
};

// The bus library: "Tidewire.so" beside the program, else in the platform's install folder.
const LibraryInfo& messageBusLibraryInfo();

// The module manager library: "Brantock.so", searched in the same folders.
const LibraryInfo& moduleManagerLibraryInfo();

}  // namespace Ostrand

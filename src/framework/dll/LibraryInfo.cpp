/*
 * Builds each library description once, on first call, as a function-local static returned by
 * reference. Folders are searched in the order listed.
 */
#include "framework/dll/LibraryInfo.h"

namespace Ostrand {

const LibraryInfo& messageBusLibraryInfo() {
    static const LibraryInfo info{u"Tidewire.so", {u"$(App.Folder)", u"$(Keelbase.InstallDir)"}};
    return info;
}

const LibraryInfo& moduleManagerLibraryInfo() {
    static const LibraryInfo info{u"Brantock.so", {u"$(App.Folder)", u"$(Keelbase.InstallDir)"}};
    return info;
}

}  // namespace Ostrand

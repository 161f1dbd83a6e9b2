#include "framework/dll/LibraryInfo.h"

namespace Ostrand {

const LibraryInfo& messageBusLibraryInfo() {
    static const LibraryInfo info{u"Tidewire.so", {u"$(App.Folder)", u"$(Keelbase.InstallDir)"}};
    return info;
}

}  // namespace Ostrand

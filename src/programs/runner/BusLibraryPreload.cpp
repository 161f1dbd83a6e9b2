#include "programs/runner/BusLibraryPreload.h"

#include <string>
#include <vector>

#include "foundation/trust/ModuleTrust.h"
#include "foundation/trust/TrustValidator.h"
#include "framework/PathAPI.h"
#include "framework/PathHelpers.h"
#include "framework/PathSearch.h"
#include "framework/dll/LibraryInfo.h"

namespace Quillon::ZEL {
namespace {

// The path the bus client loads the library under, found as its library search finds it, but
// without its log lines; empty when not found (or when a folder cannot be expanded, where the
// client loads nothing either).
std::u16string FindBusLibrary() {
    const Ostrand::LibraryInfo& library = Ostrand::messageBusLibraryInfo();
    Ostrand::PathHelpers replacer;
    std::vector<std::u16string> folders = library.searchPaths;
    for (std::u16string& folder : folders) {
        if (!replacer.replace(folder)) {
            return {};
        }
    }
    Ostrand::PathAPI files;
    const auto folder = Ostrand::FindFolderQuietly(folders, library.name, files);
    return folder ? *folder + u"\\" + library.name : std::u16string();
}

}  // namespace

BusLibraryPreload::BusLibraryPreload() {
    try {
        // Both found on this thread, which reads the registry already: the loading thread then
        // needs no registry connection of its own.
        std::u16string path = FindBusLibrary();
        if (path.empty()) {
            return;
        }
        Ambertide::trust::TrustValidator::instance();
        thread_ = std::thread([this, path = std::move(path)]() noexcept {
            try {
                module_ = TrustedLoadLibraryExW(path.c_str(), 0);
            } catch (...) {
                // Left to the bus client's own load.
            }
        });
    } catch (...) {
        // No preload: the bus client loads the library itself.
    }
}

BusLibraryPreload::~BusLibraryPreload() {
    Wait();
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

void BusLibraryPreload::Wait() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace Quillon::ZEL

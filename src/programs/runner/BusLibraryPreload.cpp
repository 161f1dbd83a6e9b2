#include "programs/runner/BusLibraryPreload.h"

#include <string>

#include "foundation/trust/ModuleTrust.h"
#include "foundation/trust/TrustValidator.h"
#include "framework/PathAPI.h"
#include "framework/PathHelpers.h"
#include "framework/dll/LibraryInfo.h"

namespace Quillon::ZEL {
namespace {

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// The path the bus client loads the library under, found as its library search finds it (the
// first absolute folder that holds the file), but without its log lines; empty when not found.
std::u16string FindBusLibrary() {
    const Ostrand::LibraryInfo& library = Ostrand::messageBusLibraryInfo();
    Ostrand::PathHelpers replacer;
    Ostrand::PathAPI files;
    for (std::u16string folder : library.searchPaths) {
        if (!replacer.replace(folder) || (!folder.empty() && !IsSeparator(folder.front()))) {
            continue;
        }
        if (!files.isFile((folder + u"\\" + library.name).c_str())) {
            continue;
        }
        if (!folder.empty() && IsSeparator(folder.back())) {
            folder.pop_back();
        }
        return folder + u"\\" + library.name;
    }
    return {};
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

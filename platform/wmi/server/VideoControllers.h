// The video controllers of the machine, as Win32_VideoController reports them: one per DRM card
// under /sys/class/drm ("card0", "card1" …, not their connectors or render nodes).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace wmi {

struct VideoController {
    std::u16string name;                 // "card0"
    std::optional<uint32_t> adapterRam;  // bytes, capped at 0xFFFFFFFF; none without a size
};

// The cards in number order; no DRM folder gives none. An error (as an HRESULT) when the folder
// exists but cannot be read.
HRESULT ReadVideoControllers(std::vector<VideoController>* controllers);

}  // namespace wmi

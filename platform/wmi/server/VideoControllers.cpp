/*
 * Lists the DRM cards under the sys root's class/drm folder and reads each card's video memory
 * size. ReadVideoControllers keeps only the entries that CardNumber accepts, sorts them by number
 * and asks VideoMemory for each size; a missing or unreadable size leaves the optional empty
 * instead of failing the list.
 */
#include "VideoControllers.h"

#include <dirent.h>
#include <errno.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>

#include "base/errors.h"
#include "perf/Sources.h"

namespace wmi {
namespace {

// The card number of "cardN", none for other entries.
std::optional<unsigned> CardNumber(std::string_view name) {
    // "card" alone fails the size test and "renderD128" fails the prefix test; "card0-DP-1" parses
    // 0 but fails below, because from_chars stops at '-'.
    if (name.size() <= 4 || name.substr(0, 4) != "card") {
        return std::nullopt;
    }
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), n);
    if (ec != std::errc() || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return n;
}

// The video memory in bytes from the driver's "mem_info_vram_total", capped to 32 bits as the
// property's type is.
std::optional<uint32_t> VideoMemory(const std::string& card) {
    std::ifstream file(card + "/device/mem_info_vram_total");
    std::string text;
    if (!file || !std::getline(file, text)) {
        return std::nullopt;
    }
    uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    // A value too large for 64 bits is still a size, so it is capped rather than dropped.
    if (ec == std::errc::result_out_of_range) {
        return 0xFFFFFFFFu;
    }
    if (ec != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    // For example, 8589934592 bytes becomes 0xFFFFFFFF, while 268435456 stays as it is.
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
}

}  // namespace

HRESULT ReadVideoControllers(std::vector<VideoController>* controllers) {
    const std::string folder = win32::perf::CurrentSources().sysRoot + "/class/drm";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        // No DRM folder means no cards, so S_OK with an empty list; any other open failure is
        // turned into an HRESULT.
        return errno == ENOENT ? S_OK : win32::HResultFromWin32(win32::Win32ErrorFromErrno(errno));
    }
    std::vector<std::pair<unsigned, std::string>> cards;
    while (const dirent* entry = ::readdir(dir)) {
        if (auto n = CardNumber(entry->d_name)) {
            cards.emplace_back(*n, entry->d_name);
        }
    }
    ::closedir(dir);
    // Pairs sort by number first, so card2 comes before card10, which a string sort would reverse.
    std::sort(cards.begin(), cards.end());
    for (const auto& [number, name] : cards) {
        controllers->push_back({.name = std::u16string(name.begin(), name.end()),
                                .adapterRam = VideoMemory(folder + "/" + name)});
    }
    return S_OK;
}

}  // namespace wmi

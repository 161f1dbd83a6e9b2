/*
 * Gives each image that links this code a private marker whose address stands for its module
 * handle, turns a handle into the image's path, and splits paths into folder, name and stem. The
 * marker handle is resolved through the marker's address. Every other handle, null included, goes
 * to GetModuleFileNameW with a growing buffer.
 */
#include "diagnostics/ModuleImage.h"

#include <zelmodule.h>

namespace ETWLogging::internal {
namespace {

// Hidden like every symbol of the library, so each image that links the logging code has its
// own marker and its own handle.
const char g_imageMarker = 0;

}  // namespace

HMODULE ThisImageModule() {
    // This is an address inside the image, not a handle the loader returned.
    return reinterpret_cast<HMODULE>(const_cast<char*>(&g_imageMarker));
}

std::u16string ModuleImagePath(HMODULE module) {
    if (module == ThisImageModule()) {
        return win32::ModuleFileNameOfAddress(&g_imageMarker);
    }
    // The buffer doubles 1024, 2048, … up to 32768. A result equal to the buffer size means the
    // path was truncated; if that happens at 32768 or more, the result is empty.
    std::u16string path(1024, u'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768) {
            return {};
        }
        path.resize(path.size() * 2);
    }
}

bool SplitFileName(const std::u16string& path, std::u16string& folder, std::u16string& name) {
    // "C:\a\b.dll" gives folder "C:\a\" (separator kept) and name "b.dll".
    const size_t separator = path.find_last_of(u"\\/");
    if (separator == std::u16string::npos) {
        return false;
    }
    folder = path.substr(0, separator + 1);
    name = path.substr(separator + 1);
    return true;
}

std::u16string StripExtension(const std::u16string& name) {
    // "x.tar.gz" gives "x.tar"; ".cfg" gives an empty name.
    const size_t dot = name.rfind(u'.');
    return dot == std::u16string::npos ? name : name.substr(0, dot);
}

}  // namespace ETWLogging::internal

/*
 * Reads the process image path once, splits it into drive, folder, name and extension, and returns
 * any chosen concatenation of those parts. ModulePathPartsText first runs the one-time fill. It
 * then reads either the parts a test installed through the atomic pointer or the process-wide
 * ones.
 */
#include "foundation/tokens/ModulePath.h"

#include <atomic>
#include <mutex>

#include <windows.h>

namespace Ambertide {
namespace internal {
namespace {

// Buffer sizes include the terminator, so a part may hold one character fewer than its buffer.
constexpr size_t kDriveBuffer = 4;
constexpr size_t kPartBuffer = 257;
constexpr DWORD kImagePathBuffer = 260;

ModulePathParts g_parts;
std::once_flag g_partsOnce;
std::atomic<const ModulePathParts*> g_testParts{nullptr};

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool IsDriveLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

bool SplitModulePath(std::u16string_view path, ModulePathParts& parts) {
    ModulePathParts split;
    if (path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) {
        split.drive.assign(path.substr(0, 2));
        path.remove_prefix(2);
    }
    // nameStart ends up one past the last separator, or 0 when there is none, so a bare "tool.exe"
    // gets an empty folder.
    size_t nameStart = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i])) {
            nameStart = i + 1;
        }
    }
    split.folder.assign(path.substr(0, nameStart));
    const std::u16string_view file = path.substr(nameStart);
    // With no dot, rfind gives npos, so the whole file name becomes the name and the extension
    // stays empty. For example, "C:\app\tool.exe" gives "C:", "\app\", "tool" and ".exe".
    const size_t dot = file.rfind(u'.');
    split.name.assign(file.substr(0, dot));
    if (dot != std::u16string_view::npos) {
        split.extension.assign(file.substr(dot));
    }
    // The split is built in a local, so parts is written only once: either fully, or with every
    // part empty.
    if (split.drive.size() >= kDriveBuffer || split.folder.size() >= kPartBuffer ||
        split.name.size() >= kPartBuffer || split.extension.size() >= kPartBuffer) {
        parts = ModulePathParts();
        return false;
    }
    parts = std::move(split);
    return true;
}

void SetModulePathPartsForTests(const ModulePathParts* parts) {
    g_testParts.store(parts, std::memory_order_release);
}

std::u16string ModulePathPartsText(uint8_t flags) {
    InitModulePathParts();
    // The acquire load pairs with the release store in SetModulePathPartsForTests, so a test's
    // parts are seen fully built.
    const ModulePathParts* test = g_testParts.load(std::memory_order_acquire);
    const ModulePathParts& parts = test != nullptr ? *test : g_parts;
    std::u16string text;
    if (flags & kPathDrive) {
        text += parts.drive;
    }
    if (flags & kPathFolder) {
        text += parts.folder;
    }
    if (flags & kPathName) {
        text += parts.name;
    }
    if (flags & kPathExtension) {
        text += parts.extension;
    }
    return text;
}

}  // namespace internal

void InitModulePathParts() {
    std::call_once(internal::g_partsOnce, [] {
        WCHAR path[internal::kImagePathBuffer] = {};
        const DWORD length = GetModuleFileNameW(nullptr, path, internal::kImagePathBuffer);
        // A full buffer means the path was cut: the parts stay empty rather than wrong.
        if (length == 0 || length >= internal::kImagePathBuffer) {
            return;
        }
        internal::SplitModulePath(std::u16string_view(path, length), internal::g_parts);
    });
}

}  // namespace Ambertide

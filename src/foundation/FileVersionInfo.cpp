/*
 * Reads a file's version resource into a byte buffer once, then answers string queries by trying
 * each entry of its translation table. The System variant puts the cached System folder in front
 * of the name before loading.
 */
#include "foundation/FileVersionInfo.h"

#include "foundation/text/WideFormat.h"

namespace Ambertide {

FileVersionInfo::~FileVersionInfo() = default;

bool FileVersionInfo::Load(const std::u16string& path) {
    // A second Load is refused, so data already held is never replaced.
    if (loaded_) {
        return false;
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) {
        return false;
    }
    std::vector<BYTE> data(size);
    // The buffer is kept only on success, which leaves a failed object unloaded and open to
    // another Load.
    loaded_ = GetFileVersionInfoW(path.c_str(), handle, size, data.data()) == TRUE;
    if (loaded_) {
        data_ = std::move(data);
    }
    return loaded_;
}

std::u16string FileVersionInfo::QueryValue(const std::u16string& name) {
    if (!loaded_) {
        return {};
    }
    void* table = nullptr;
    UINT bytes = 0;
    if (!VerQueryValueW(data_.data(), u"\\VarFileInfo\\Translation", &table, &bytes) ||
        table == nullptr) {
        return {};
    }
    const auto* pairs = static_cast<const WORD*>(table);
    // The table holds pairs of WORDs, and the i + 1 bound skips a trailing odd word. The pair
    // 0x0001, 0x0002 queries "\StringFileInfo\00010002\<name>".
    for (UINT i = 0; i + 1 < bytes / sizeof(WORD); i += 2) {
        const std::u16string query = text::Format(u"\\StringFileInfo\\%04X%04X\\%s",
                                                  DWORD{pairs[i]}, DWORD{pairs[i + 1]}, name);
        void* value = nullptr;
        UINT chars = 0;
        if (VerQueryValueW(data_.data(), query.c_str(), &value, &chars) && value != nullptr) {
            return std::u16string(static_cast<const char16_t*>(value));
        }
    }
    return {};
}

SystemFileVersionInfo::SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shell)
    : shell_(shell != nullptr ? std::move(shell) : std::make_shared<ShlObjAPI>()) {}

bool SystemFileVersionInfo::Load(const std::u16string& name) {
    std::u16string folder = systemFolder_;
    // The lookup runs only while the cache is empty. A failed lookup is not cached, so this call
    // uses "\" and the next call tries again.
    if (folder.empty()) {
        PWSTR path = nullptr;
        if (SUCCEEDED(shell_->SHGetKnownFolderPath(FOLDERID_System, 0, nullptr, &path)) &&
            path != nullptr) {
            systemFolder_.assign(path);
            systemFolder_.push_back(u'\\');
            folder = systemFolder_;
        } else {
            folder = u"\\";
        }
        // SHGetKnownFolderPath's buffer must be freed on both branches, and CoTaskMemFree accepts
        // null.
        CoTaskMemFree(path);
    }
    folder.append(name);
    return FileVersionInfo::Load(folder);
}

}  // namespace Ambertide

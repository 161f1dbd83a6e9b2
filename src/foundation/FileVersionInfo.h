// The version resource of a file and its string values ("FileVersion", "ProductVersion" …), and
// the same for a file of the Windows System folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "foundation/ShlObjAPI.h"

namespace Ambertide {

class FileVersionInfo {
public:
    virtual ~FileVersionInfo();
    // Loads the version data of a file once; false when this object already holds a file's
    // data (which it keeps) or the file has none.
    virtual bool Load(const std::u16string& path);
    // The value of a string of the first translation that has it; empty when nothing is loaded,
    // the file has no translation table or no translation has the string.
    virtual std::u16string QueryValue(const std::u16string& name);

protected:
    std::vector<BYTE> data_;
    bool loaded_ = false;
};

// Loads files named relative to the System folder, which it asks the known-folder seam for
// once and caches with a trailing backslash.
class SystemFileVersionInfo : public FileVersionInfo {
public:
    explicit SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shell = nullptr);
    bool Load(const std::u16string& name) override;

private:
    std::shared_ptr<ShlObjAPI> shell_;
    std::u16string systemFolder_;
};

}  // namespace Ambertide

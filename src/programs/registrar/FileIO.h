// File access of the application registry, behind an interface so that the registry provider
// can run against a fake.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace Messaging {

class IFileIO {
public:
    virtual ~IFileIO();
    // The opened stream, closed when its last holder lets it go; empty when the file cannot be
    // opened. The modes are fopen's.
    virtual std::shared_ptr<FILE> Open(const std::string& path, const std::string& mode) = 0;
    virtual std::shared_ptr<FILE> Open(const std::u16string& path, const std::u16string& mode) = 0;
    // Whether something is at the path. A file that is there but cannot be read counts as
    // existing, so that it is refused rather than taken for an empty registry.
    virtual bool Exists(const std::u16string& path) = 0;
    // Pushes what was written to the stream down to the disk; false when any write failed.
    virtual bool Commit(FILE* file) = 0;
    // Puts a finished file in place of another in one step (the old one stays on failure).
    virtual bool Replace(const std::u16string& from, const std::u16string& to) = 0;
    virtual bool Remove(const std::u16string& path) = 0;
};

// The layer's C runtime and file functions.
class FileIO : public IFileIO {
public:
    std::shared_ptr<FILE> Open(const std::string& path, const std::string& mode) override;
    std::shared_ptr<FILE> Open(const std::u16string& path, const std::u16string& mode) override;
    bool Exists(const std::u16string& path) override;
    bool Commit(FILE* file) override;
    bool Replace(const std::u16string& from, const std::u16string& to) override;
    bool Remove(const std::u16string& path) override;
};

}  // namespace Messaging

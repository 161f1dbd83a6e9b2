// The application registry as a set of application codes, and its provider over the JSON file.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "programs/registrar/FileIO.h"
#include "programs/registrar/JSONParser.h"

namespace Messaging {

// Codes ordered code unit by code unit (case-sensitive).
using ReferenceSet = std::set<std::u16string>;

class ReferenceProvider {
public:
    virtual bool Open() = 0;
    virtual bool Close() = 0;
    virtual bool IsOpen() = 0;
    virtual bool ReadReferences(ReferenceSet& references) = 0;
    virtual bool WriteReferences(const ReferenceSet& references) = 0;
    virtual bool LoadFile() = 0;
    virtual bool UnloadFile() = 0;
    virtual ~ReferenceProvider();
};

// The registry file: {"registry":[{"appcode":"A"},…]} in UTF-16LE with a byte-order mark, the
// codes in ascending order, each once; {} when there is none. A missing file is an empty
// registry. A file is rewritten whole: the new contents go to a temporary file beside it (made
// afresh, never through a link), which is flushed to the disk and renamed over it, so a failed
// write leaves the old file as it was.
class JSONReferenceProvider : public ReferenceProvider {
public:
    // An empty path means "appregistry.json" in the current folder.
    JSONReferenceProvider(std::shared_ptr<JSONParser> parser, std::shared_ptr<IFileIO> fileIO,
                          std::u16string path);

    // Loads the file; false when already open or when a file that is there cannot be read or
    // parsed (the document then stays as it was).
    bool Open() override;
    bool Close() override;
    bool IsOpen() override;
    // Adds the registered codes; false, adding nothing, when "registry" is not an array of
    // objects with a string "appcode".
    bool ReadReferences(ReferenceSet& references) override;
    bool WriteReferences(const ReferenceSet& references) override;
    bool LoadFile() override;
    bool UnloadFile() override;
    ~JSONReferenceProvider() override;

    const std::u16string& path() const { return path_; }

private:
    bool open_ = false;
    std::shared_ptr<JSONParser> parser_;
    std::shared_ptr<IFileIO> fileIO_;
    std::u16string path_;
};

// The registrar's working set: the registered codes and the provider they came from.
class ReferenceManager {
public:
    explicit ReferenceManager(std::shared_ptr<ReferenceProvider> provider)
        : provider_(std::move(provider)) {}
    virtual ~ReferenceManager();

    ReferenceSet& references() { return references_; }
    ReferenceProvider& provider() { return *provider_; }

private:
    ReferenceSet references_;
    std::shared_ptr<ReferenceProvider> provider_;
};

}  // namespace Messaging

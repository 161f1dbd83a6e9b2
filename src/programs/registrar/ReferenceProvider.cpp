#include "programs/registrar/ReferenceProvider.h"

#include <vector>

namespace Messaging {
namespace {

constexpr char16_t kDefaultPath[] = u"appregistry.json";
constexpr char16_t kArrayName[] = u"registry";
constexpr char16_t kCodeKey[] = u"appcode";
// Beside the registry file, so the rename stays on one file system.
constexpr char16_t kTemporarySuffix[] = u".tmp";

}  // namespace

ReferenceProvider::~ReferenceProvider() = default;

JSONReferenceProvider::JSONReferenceProvider(std::shared_ptr<JSONParser> parser,
                                             std::shared_ptr<IFileIO> fileIO, std::u16string path)
    : parser_(std::move(parser)), fileIO_(std::move(fileIO)), path_(std::move(path)) {}

JSONReferenceProvider::~JSONReferenceProvider() {
    if (open_) {
        UnloadFile();
        open_ = false;
    }
}

bool JSONReferenceProvider::Open() {
    if (open_ || !LoadFile()) {
        return false;
    }
    open_ = true;
    return true;
}

bool JSONReferenceProvider::Close() {
    if (!open_) {
        return false;
    }
    UnloadFile();
    open_ = false;
    return true;
}

bool JSONReferenceProvider::IsOpen() {
    return open_;
}

bool JSONReferenceProvider::LoadFile() {
    if (path_.empty()) {
        path_ = kDefaultPath;
    }
    if (!fileIO_->Exists(path_)) {
        return true;
    }
    const std::shared_ptr<FILE> file = fileIO_->Open(path_, u"rb");
    return file != nullptr && parser_->ParseFromFile(file.get());
}

bool JSONReferenceProvider::UnloadFile() {
    return true;
}

bool JSONReferenceProvider::ReadReferences(ReferenceSet& references) {
    if (parser_->IsEmpty()) {
        return true;
    }
    std::vector<std::u16string> codes;
    if (!parser_->GetArrayValues(kArrayName, codes, kCodeKey)) {
        return false;
    }
    references.insert(codes.begin(), codes.end());
    return true;
}

bool JSONReferenceProvider::WriteReferences(const ReferenceSet& references) {
    if (path_.empty()) {
        path_ = kDefaultPath;
    }
    parser_->Clear();
    for (const std::u16string& code : references) {
        parser_->AddToArray(kArrayName, code, kCodeKey);
    }
    const std::u16string temporary = path_ + kTemporarySuffix;
    // The temporary file is made afresh: what an interrupted write left there goes first (a
    // link itself, never what it points to), and the file is created exclusively, so nothing
    // put at its name meanwhile is ever followed or written.
    fileIO_->Remove(temporary);
    bool written = false;
    if (const std::shared_ptr<FILE> file = fileIO_->Open(temporary, u"wbx")) {
        parser_->SerializeToFile(file.get());
        written = fileIO_->Commit(file.get());
    } else {
        return false;
    }
    if (!written || !fileIO_->Replace(temporary, path_)) {
        fileIO_->Remove(temporary);
        return false;
    }
    return true;
}

ReferenceManager::~ReferenceManager() = default;

}  // namespace Messaging

/*
 * Keeps the process's copy of the signed trusted list and replaces the list file with newer signed
 * lists. A TrustedListStore guards its parsed lists with a shared_mutex: load, reload and
 * replacement take it exclusively, while reads take it shared. loadLocked checks the list-signing
 * signature, reads the file under a shared whole-file lock and parses it with the format
 * functions. Replacement renames a copied candidate over the target while holding an exclusive
 * file lock, adds the global change atom and reloads. The update functions load a candidate in a
 * separate store before handing it over.
 */
#include "foundation/trust/TrustedListStore.h"

#include <fileapi.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <zelcabinet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/com/UniqueHandle.h"
#include "foundation/trust/SignerCheck.h"
#include "zel_signing.h"

namespace Ambertide::trust {
namespace {

// Joined to the common program files folder with a forward slash by DefaultPath.
constexpr char16_t kDefaultRelativePath[] = u"Quillon/Platform/Core/trusted.js";
// Created in the target's own folder, so the final MoveFileExW is a rename within one folder.
constexpr char16_t kTemporaryName[] = u"trusted.tmp";
// Candidates below this version are refused by updateTrustedListFromFile even when they are newer
// than the loaded list.
constexpr DWORD kFirstNewerVersion = 8;

// Looked up at each call; an empty result makes both loading and replacement fail.
std::u16string DefaultPath() {
    PWSTR common = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common))) {
        return std::u16string();
    }
    std::u16string path = std::u16string(common) + u"/" + kDefaultRelativePath;
    // SHGetKnownFolderPath allocates the string with the COM task allocator, so it is freed here
    // once copied.
    CoTaskMemFree(common);
    return path;
}

// An open list file locked as a whole, shared or exclusively; unlocked and closed at the end.
class LockedFile {
public:
    // The file is opened with every share mode, so other readers and a replacing process can still
    // open it. Exclusion comes from the byte-range lock over the whole 64-bit range, which waits
    // until granted because LOCKFILE_FAIL_IMMEDIATELY is not passed.
    LockedFile(const std::u16string& path, bool exclusive) {
        handle_.Reset(CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!handle_) {
            return;
        }
        OVERLAPPED at{};
        locked_ = LockFileEx(handle_.Get(), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 0xFFFFFFFFu,
                             0xFFFFFFFFu, &at) == TRUE;
    }
    // Unlocks only when the lock was taken; the handle wrapper closes the file after this body
    // runs.
    ~LockedFile() {
        if (locked_) {
            OVERLAPPED at{};
            UnlockFileEx(handle_.Get(), 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &at);
        }
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool ok() const { return locked_; }

    // Reads from the current position in 4096-byte chunks until ReadFile reports zero bytes; a
    // read error discards everything gathered so far.
    std::optional<std::string> ReadAll() const {
        std::string text;
        char buffer[4096];
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(handle_.Get(), buffer, sizeof(buffer), &got, nullptr)) {
                return std::nullopt;
            }
            if (got == 0) {
                return text;
            }
            text.append(buffer, got);
        }
    }

private:
    Ambertide::UniqueHandle<> handle_;
    bool locked_ = false;
};

// Creates a folder and its parents.
bool CreateFolders(const std::u16string& folder) {
    // Creates each prefix that ends before a separator, then the whole folder. Example: "C:/a/b"
    // tries "C:", "C:/a" and "C:/a/b" in turn; a prefix that already exists is passed over, and
    // any other failure stops the loop.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == u'/' || folder[at] == u'\\') {
            const std::u16string part = folder.substr(0, at);
            if (!CreateDirectoryW(part.c_str(), nullptr) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// defaultPath_ records a null argument, so filePath() asks DefaultPath on each call; a given path
// is copied.
TrustedListStore::TrustedListStore(const WCHAR* path)
    : defaultPath_(path == nullptr), path_(path != nullptr ? path : u"") {}

// Clears the lists under the exclusive lock, which is granted only after every shared holder has
// left.
TrustedListStore::~TrustedListStore() {
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    lists_.reset();
}

// A function-local static on the default path, shared by every caller in the process.
TrustedListStore& TrustedListStore::processStore() {
    static TrustedListStore store(nullptr);
    return store;
}

std::u16string TrustedListStore::filePath() const {
    return defaultPath_ ? DefaultPath() : path_;
}

bool TrustedListStore::isLoaded() {
    std::shared_lock<std::shared_mutex> shared(lock_);
    return loaded_;
}

// Returns at once when the store is already loaded; reload() forces a fresh read.
bool TrustedListStore::load() {
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    return loadLocked();
}

bool TrustedListStore::reload() {
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    resetLocked();
    return loadLocked();
}

// The callback runs while the shared lock is held, so it must not call load, reload or replaceFile
// on the same store, because those take the lock exclusively.
bool TrustedListStore::withLists(const std::function<void(const SignerLists&)>& use) {
    std::shared_lock<std::shared_mutex> shared(lock_);
    if (!loaded_ || !lists_) {
        return false;
    }
    use(*lists_);
    return true;
}

DWORD TrustedListStore::version() {
    std::shared_lock<std::shared_mutex> shared(lock_);
    // Returns 0 when the store is not loaded; CheckOnce compares this value with the built-in
    // version after load().
    return loaded_ && lists_ ? lists_->version : 0;
}

// Leaves the store empty, so the next loadLocked reads the file again.
void TrustedListStore::resetLocked() {
    if (loaded_) {
        lists_.reset();
        sections_.clear();
        loaded_ = false;
    }
}

// Precondition: lock_ is held exclusively. The signature is checked before the text is read. Any
// failure (missing file, bad signature, lock, read, parse or version error) leaves the store
// unloaded.
bool TrustedListStore::loadLocked() {
    if (loaded_) {
        return true;
    }
    const std::u16string path = filePath();
    if (path.empty() || !PathFileExistsW(path.c_str()) ||
        !IsTrustedListSignatureValid(path.c_str())) {
        return false;
    }
    std::optional<std::string> text;
    {
        // The shared lock waits while another process holds the exclusive lock during a
        // replacement, and it is released at the end of this block, before parsing.
        LockedFile file(path, false);
        if (!file.ok()) {
            return false;
        }
        text = file.ReadAll();
    }
    std::optional<SectionTable> sections = text ? ParseTrustedList(*text) : std::nullopt;
    std::optional<SignerLists> lists = sections ? BuildSignerLists(*sections) : std::nullopt;
    if (!lists) {
        return false;
    }
    // State changes only after parsing has succeeded, so a failed load leaves the earlier empty
    // state.
    sections_ = std::move(*sections);
    lists_ = std::move(lists);
    loaded_ = true;
    return true;
}

bool TrustedListStore::replaceFile(const WCHAR* candidate) {
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    const std::u16string path = filePath();
    // The store lock is held for the whole replacement, and the target path must fit in MAX_PATH -
    // 1 characters.
    if (candidate == nullptr || path.empty() || path.size() > MAX_PATH - 1) {
        return false;
    }
    const size_t slash = path.find_last_of(u"/\\");
    const std::u16string folder = slash == std::u16string::npos ? u"." : path.substr(0, slash);
    // Example: the target "X:/d/trusted.js" gives the temporary "X:/d/trusted.tmp"; a path without
    // any separator uses "./trusted.tmp".
    const std::u16string temporary = folder + u"/" + kTemporaryName;
    bool replaced = false;
    {
        // Readers of the file wait until it has been replaced (a missing file is not locked).
        std::optional<LockedFile> file;
        if (PathFileExistsW(path.c_str())) {
            // The file is locked only when it exists; the optional releases the lock when this
            // block ends, after the rename.
            file.emplace(path, true);
        }
        if (!CreateFolders(folder) || !CopyFileW(candidate, temporary.c_str(), FALSE)) {
            return false;
        }
        // One rename puts the new file in place, whether or not there was one before.
        replaced = MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) == TRUE;
        if (!replaced) {
            // On a failed rename the move is queued for the next restart, but this call still
            // reports failure and adds no atom.
            MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT);
        }
    }
    if (!replaced) {
        return false;
    }
    // The atom tells other processes to reload when a check fails; adding an existing atom again
    // only raises its reference count.
    GlobalAddAtomW(kTrustedListChangedAtom);
    resetLocked();
    // This process reloads from the new file at once.
    return loadLocked();
}

// Requires exactly one signer and compares that signer's SHA-1 thumbprint byte for byte with the
// list-signing certificate. Only when both hold does it run VerifyFileTrust with its default
// flags.
bool IsTrustedListSignatureValid(const WCHAR* path) {
    const OpenedSignature signature(path);
    if (signature.signerCount() != 1) {
        return false;
    }
    PCCERT_CONTEXT cert = SignerCertificate(signature.msg(), signature.store(), 0);
    if (cert == nullptr) {
        return false;
    }
    const std::vector<BYTE> thumbprint = Thumbprint(cert);
    CertFreeCertificateContext(cert);
    return thumbprint.size() == sizeof(zel_signing::kListSignerSha1) &&
           std::memcmp(thumbprint.data(), zel_signing::kListSignerSha1, thumbprint.size()) == 0 &&
           VerifyFileTrust(path) == 0;
}

// Loading the candidate in its own store checks its signature and parses it before any version
// rule applies. Example: with version 9 loaded, a candidate of 10 replaces the file and a
// candidate of 9 is refused; with nothing loaded, a candidate of 7 is refused by
// kFirstNewerVersion.
bool updateTrustedListFromFile(const WCHAR* candidate) {
    TrustedListStore second(candidate);
    if (!second.load()) {
        return false;
    }
    TrustedListStore& store = TrustedListStore::processStore();
    const DWORD candidateVersion = second.version();
    if (store.isLoaded() && store.version() >= candidateVersion) {
        return false;
    }
    if (candidateVersion < kFirstNewerVersion) {
        return false;
    }
    return store.replaceFile(candidate);
}

// The member is extracted into a buffer of MAX_PATH * 4 characters, and the extracted file is
// removed after the update attempt, whether or not it succeeded.
bool updateTrustedListFromCabinet(const WCHAR* cabinet) {
    WCHAR extracted[MAX_PATH * 4];
    if (cabinet == nullptr || ZelExtractCabinetMemberW(cabinet, u"trusted.js", extracted,
                                                       MAX_PATH * 4) != ERROR_SUCCESS) {
        return false;
    }
    const bool updated = updateTrustedListFromFile(extracted);
    ZelRemoveExtractedFileW(extracted);
    return updated;
}

}  // namespace Ambertide::trust

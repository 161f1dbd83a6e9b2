// The trusted list file "trusted.js": signed by the list-signing certificate, it carries a
// version and signer lists that supersede the built-in ones. Several processes share the file:
// a lock on the whole file keeps readers out while one process replaces it, and a global atom
// tells the others that it changed, so they reload it when a check fails.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "foundation/trust/SignerLists.h"
#include "foundation/trust/TrustedListFormat.h"

namespace Ambertide::trust {

// Set by a process after it replaced the list file; never deleted.
inline constexpr char16_t kTrustedListChangedAtom[] = u"67136527-5D6B-4AC9-865B-3E392E982420";

class TrustedListStore {
public:
    // A null path selects the default path (looked up at each load, from the machine's common
    // program files folder); an empty path stays empty.
    explicit TrustedListStore(const WCHAR* path);
    ~TrustedListStore();
    TrustedListStore(const TrustedListStore&) = delete;
    TrustedListStore& operator=(const TrustedListStore&) = delete;

    // The process-wide store on the default path.
    static TrustedListStore& processStore();

    bool isLoaded();
    bool load();
    bool reload();
    // Copies a candidate file over the store's file and loads it.
    bool replaceFile(const WCHAR* candidate);

    // Runs `use` with the lists while the store is held shared; false when not loaded.
    bool withLists(const std::function<void(const SignerLists&)>& use);
    DWORD version();

    // The file the store reads.
    std::u16string filePath() const;

private:
    bool loadLocked();
    void resetLocked();

    std::shared_mutex lock_;
    std::optional<SignerLists> lists_;
    SectionTable sections_;
    bool loaded_ = false;
    bool defaultPath_ = false;
    std::u16string path_;
};

// Replaces the process-wide store's file with a newer signed list (version 8 or more, higher
// than the loaded one).
bool updateTrustedListFromFile(const WCHAR* candidate);
// The same with the member "trusted.js" of a cabinet file.
bool updateTrustedListFromCabinet(const WCHAR* cabinet);

// Whether a list file is signed by exactly one signer, the list-signing certificate, and
// passes WinVerifyTrust.
bool IsTrustedListSignatureValid(const WCHAR* path);

}  // namespace Ambertide::trust

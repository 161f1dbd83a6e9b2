// The front the vault module uses: at start it attaches every vault file of the Cache folder;
// for each request it borrows the hive of the request's application from the registry, asks the
// vault reader and gives the hive back. Keeps no state of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "foundation/time/Clock.h"
#include "messaging/facilitator/Facilitator.h"
#include "messaging/product/ZelFileSystem.h"
#include "modules/vault/store/MessageHiveRegistry.h"
#include "modules/vault/store/VaultRequests.h"

inline constexpr DWORD kErrorNoHive = ERROR_OBJECT_NOT_FOUND;
inline constexpr DWORD kErrorNoCacheFolder = ERROR_DIRECTORY;
// A vault file that is not used is moved aside to its canonical name plus this and a number.
inline constexpr char16_t kUnusedVaultSuffix[] = u".unused-";
inline constexpr DWORD kMaxUnusedVaultFiles = 100;
// Files at vault names that are not this process's own are reported this many times per start.
inline constexpr size_t kMaxReportedRefusals = 32;

// Collaborators of the facade; an empty member takes the usual one (the process's registry,
// Messaging::MakeFacilitator, the system's clock).
struct VessoryFacadParts {
    messageHiveRegistry* registry = nullptr;
    std::function<std::shared_ptr<Messaging::Facilitator>(const std::u16string&)> makeFacilitator;
    // Sleeps between the detach attempts.
    std::shared_ptr<Ambertide::Clock> clock;
};

class CVessoryFacad {
public:
    explicit CVessoryFacad(VessoryFacadParts parts = {});

    // Finishes or undoes replacements a crash interrupted (vault::RecoverReplacements), then
    // attaches one "*.db" file of the Cache folder per hive name (Messaging::Utilities::
    // ListVaultFiles): of this process's own files of that name, whatever their letter case, the
    // last written one that attaches. It takes the canonical name and is made its owner's alone;
    // the others of that name are moved aside to "<name>.db.unused-<n>" (n the first number
    // free), never over another file, and reported with where they went. Whatever else is at
    // such a name (a link, a pipe, another user's file) is reported and left where it is, never
    // opened. A name that is not an application id is reported and skipped; when no file of a
    // name attaches, all are reported and left. 267 when there is no Cache folder (or it is not
    // this process's own); else 0.
    DWORD Initialize();
    // 4312 when the application has no hive; else the reader's result. disabledByPolicy (when
    // given) tells "off by policy" apart from "nothing stored".
    DWORD GetViewers(const QueryCacheRequest& request, std::string& viewers,
                     bool* disabledByPolicy = nullptr);
    DWORD GetContent(const GetContentRequest& request, const ContentCollationParams& params,
                     std::string& content, bool* disabledByPolicy = nullptr);
    // 0 when the application has no hive; else the reader's result.
    DWORD CheckCacheIntegrity(const CacheIntegrityRequest& request,
                              std::vector<std::u16string>& keys);
    // Detaches the hive, trying up to 20 times 500 ms apart while a reader holds it: 0 once
    // detached (or when it was not attached), else the last detach code. From the first try on
    // the hive is lent to no new reader (they are answered as for an application without a
    // vault), so only the readers already in are waited for; when they outlast every try the
    // hive serves its readers again as before.
    DWORD detachHiveWithRetry(const std::string& name);
    // install folder\Cache, created when missing; empty when that fails.
    std::u16string GetCacheFolder();
    // The file name without its folder and extension.
    static std::u16string GetHiveNameFromPath(const std::u16string& path);

    messageHiveRegistry& Registry() { return *parts_.registry; }

private:
    std::shared_ptr<Messaging::Facilitator> MakeFacilitator(const std::u16string& applicationId);
    // Attaches the files' newest file that attaches and settles the others (see Initialize).
    void ServeOne(const std::u16string& folder, const Messaging::Utilities::VaultFiles& files);
    // Moves a file not used aside to the first free "<name>.db.unused-<n>"; reports where.
    static void MoveAside(const std::u16string& folder, const std::u16string& name,
                          const std::u16string& path, const std::u16string& served);
    // The attached file under the canonical name (renamed, and attached again, when that name is
    // free); its path.
    std::u16string TakeCanonicalName(const std::u16string& folder, const std::u16string& name,
                                     const std::u16string& served);

    VessoryFacadParts parts_;
};

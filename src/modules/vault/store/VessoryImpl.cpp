/*
 * Reads one vault file for one application through lanes, each with a connection of its own
 * guarded by its own mutex. Open opens every lane read-only on the same path, then checks
 * integrity and the key index. Each request takes a ReadLease on the lane it names, which holds
 * that lane's lock and a step budget for the request. When End reports that the budget cut a
 * statement short, the answer is dropped, logged with the last synced version and replaced by
 * kErrorRequestBudgetSpent. Content is served only after an audit run through CZelCacheAuditor
 * says it can be, and is then collated with the Resources table.
 */
#include "modules/vault/store/VessoryImpl.h"

#include "diagnostics/exception/AutoCOMController.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "messaging/product/ZelRegistry.h"
#include "modules/vault/store/MessageContentCollator.h"
#include "modules/vault/store/MessageContentRules.h"
#include "modules/vault/store/VaultSchema.h"
#include "modules/vault/store/ZelCacheAuditor.h"

namespace {

using vault::kContentTable;
using vault::kKeyColumn;
using vault::kResourcesTable;
using vault::kValueColumn;

// Joins the fields with "_" and lowercases the result after UTF-8 conversion. For example,
// "en-US", "Start" and "Tips" become "en-us_start_tips", so the letter case of a request field
// does not change the key.
std::string JoinLowerKey(std::initializer_list<const std::u16string*> parts) {
    std::u16string key;
    bool first = true;
    for (const std::u16string* part : parts) {
        if (!first) {
            key += u"_";
        }
        key += *part;
        first = false;
    }
    return helper::ToLowerA(helper::ToUTF8(key));
}

// Opens the file read-only on one connection, as a reader keeps it.
DWORD OpenReader(VessoryDatabase& database, const std::string& path) {
    constexpr char16_t kFunction[] = u"CVessoryImpl::Open";
    if (const DWORD error = database.OpenReadOnly(path.c_str()); error != 0) {
        // A schema refusal is logged with the cause the database gives; any other open error is
        // logged with its code only.
        if (error == vault::kErrorSchemaRefused) {
            ZEL_LOG(ETWLogging::LevelError, kFunction, u"Refused database file %hs: %hs. Code %d",
                    path, database.RefusalCause(), error);
            return error;
        }
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Error opening database file %hs. Code %d",
                path, error);
        return error;
    }
    // An attached vault is never written in place: an update renames a new file over it and
    // attaches that anew, and this connection goes on reading the file it opened. So the
    // connection keeps its shared lock and page cache from one read to the next instead of
    // locking, checking the file for changes and re-reading its pages on every statement.
    if (const DWORD error = database.Exec("PRAGMA locking_mode=EXCLUSIVE;"); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Error opening database file %hs. Code %d",
                path, error);
        return error;
    }
    return 0;
}

}  // namespace

// Holds a lane's connection for one request and counts the request's steps on it.
class CVessoryImpl::ReadLease {
public:
    // lane_ is declared before lock_, so it is bound first; lock_ needs lane_.mutex. The budget
    // starts only once the lock is held, so it counts this request's statements alone.
    ReadLease(CVessoryImpl& hive, VaultLane lane)
        : lane_(hive.lanes_[Index(lane)]), lock_(lane_.mutex) {
        lane_.database->StartRequestBudget(hive.requestSteps_);
    }
    // When End was never called (an early return or an exception), the budget is still ended here,
    // so the next request on the lane starts its own count.
    ~ReadLease() {
        if (!ended_) {
            lane_.database->EndRequestBudget();
        }
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    const std::shared_ptr<VessoryDatabase>& Database() const { return lane_.database; }
    // Ends the count: whether the budget ended a statement of the request.
    bool End() {
        // The flag is set first so that the destructor does not end the budget a second time.
        ended_ = true;
        return lane_.database->EndRequestBudget();
    }

private:
    Lane& lane_;
    std::lock_guard<std::mutex> lock_;
    bool ended_ = false;
};

CVessoryImpl::CVessoryImpl(std::shared_ptr<VessoryDatabase> database, VaultAuditParts parts)
    : parts_(std::move(parts)), requestSteps_(vault::kRequestSteps) {
    // Lane 0 takes the database handed in and lane 1 gets a new, unopened one; Open later opens
    // both on the same file.
    lanes_[0].database = std::move(database);
    lanes_[1].database = std::make_shared<VessoryDatabase>();
}

DWORD CVessoryImpl::Open(const std::string& path) {
    constexpr char16_t kFunction[] = u"CVessoryImpl::Open";
    // A second Open is refused with kErrorAlreadyOpen before any lane is touched.
    if (Database()->Handle() != nullptr) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Unexpected call to open database file %hs. Code %d", path,
                vault::kErrorAlreadyOpen);
        return vault::kErrorAlreadyOpen;
    }
    // Lanes are opened in order, and the first failing lane's code is returned.
    for (Lane& lane : lanes_) {
        if (const DWORD error = OpenReader(*lane.database, path); error != 0) {
            return error;
        }
    }
    bool valid = false;
    if (const DWORD error = Database()->CheckIntegrity(valid); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Error in integrity check. Database file %hs. Code %d", path, error);
        return error;
    }
    if (!Database()->HasKeyIndex()) {
        // Installed before the vault added its own index: looked up as before, under the
        // request's budget, until an update installs a file with it.
        ZEL_LOG(ETWLogging::LevelNormal, kFunction,
                u"The vault file %hs has no key index of the vault's own; its look-ups run under "
                u"the request's budget",
                path);
    }
    return 0;
}

DWORD CVessoryImpl::Close() {
    DWORD result = 0;
    // Every lane is closed even after one fails, and the first non-zero code is kept. For example,
    // codes 0 then 5 give 5, and 5 then 7 give 5.
    for (Lane& lane : lanes_) {
        const DWORD closed = lane.database->Close();
        result = result != 0 ? result : closed;
    }
    return result;
}

void CVessoryImpl::ReportBudgetSpent(const char16_t* function,
                                     const std::u16string& applicationId) const {
    std::u16string version;
    // The version shown in the log comes from the last sync. "unknown" stands in when that lookup
    // fails or yields nothing.
    if (Messaging::Utilities::ZelRegistry().GetLastSync(applicationId, version) != 0 ||
        version.empty()) {
        version = u"unknown";
    }
    ZEL_LOG(ETWLogging::LevelError, function,
            u"The vault of %s (version %s) took more than a request's %d steps; answered with no "
            u"content. Code %d",
            applicationId, version, static_cast<DWORD>(requestSteps_), kErrorRequestBudgetSpent);
}

bool CVessoryImpl::IsZelEnabled(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                                const std::u16string& category) {
    if (!facilitator) {
        ZEL_LOG(ETWLogging::LevelError, u"CVessoryImpl::IsZelEnabled", u"zelFacilitator is NULL");
        return false;
    }
    // Both the product-wide switch and the request's category must be on.
    return facilitator->IsZELEnabled() && facilitator->IsCategoryEnabled(category);
}

std::string CVessoryImpl::MakeViewersKey(const QueryCacheRequest& request) {
    return JoinLowerKey({&request.culture, &request.eventtype, &request.category});
}

std::string CVessoryImpl::MakeContentKey(const GetContentRequest& request) {
    return JoinLowerKey({&request.culture, &request.eventtype, &request.category,
                         &request.viewertype, &request.productstate, &request.productstatus});
}

DWORD CVessoryImpl::GetViewers(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                               const QueryCacheRequest& request, std::string& viewers,
                               bool* disabledByPolicy) {
    constexpr char16_t kFunction[] = u"CVessoryImpl::GetViewers";
    viewers.clear();
    if (!facilitator) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"zelFacilitator is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    // Off by policy returns 0 with an empty answer; only the flag tells this apart from a key with
    // no value.
    if (!IsZelEnabled(facilitator, request.category)) {
        if (disabledByPolicy != nullptr) {
            *disabledByPolicy = true;
        }
        return 0;
    }
    const std::string key = MakeViewersKey(request);
    // The key is built before the lease, so the lane's lock is held only for the lookup.
    ReadLease lease(*this, request.lane);
    DWORD error =
        GetValueByKey(*lease.Database(), kContentTable, kKeyColumn, kValueColumn, key, viewers);
    // A cut-short budget overrides whatever the lookup returned. The non-zero error then also
    // clears viewers below.
    if (lease.End()) {
        ReportBudgetSpent(kFunction, request.appid);
        error = kErrorRequestBudgetSpent;
    }
    if (error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Error in lookup for viewer in %hs. Key %hs. Code %d", kContentTable, key, error);
        viewers.clear();
    }
    return error;
}

DWORD CVessoryImpl::Audit(const std::shared_ptr<VessoryDatabase>& database,
                          const std::u16string& applicationId, bool& canServe, bool& mismatch,
                          std::vector<std::u16string>& keys) {
    // The audit asks the service platform through COM on this (bus) thread.
    AutoCOMController com;
    // Injected factories take precedence; without them, the platform client and the
    // registry-backed policy manager are made here.
    auto marl =
        parts_.createMarlClient ? parts_.createMarlClient() : Ostrand::MarlClientAPI::Create();
    auto policy =
        parts_.createPolicyManager
            ? parts_.createPolicyManager()
            : std::make_shared<Messaging::PolicyManager>(std::make_shared<Ostrand::QnRegAPI>());
    CZelCacheAuditor auditor(database, marl, policy,
                             std::make_shared<Messaging::CMessageContentRules>(database));
    const DWORD result = auditor.DoAudit(applicationId);
    // These outputs are filled from the auditor whatever DoAudit returned.
    canServe = auditor.CanServe();
    mismatch = auditor.HasMismatch();
    keys = auditor.GetMismatchedKeys();
    // The client is uninitialized only when one was created.
    if (marl) {
        marl->Uninitialize();
    }
    return result;
}

bool CVessoryImpl::CanServeContent(const std::u16string& applicationId) {
    // This lease is never ended by hand: its destructor ends the budget and ignores whether it was
    // spent.
    ReadLease lease(*this, VaultLane::Others);
    return CanServeContentOn(lease.Database(), applicationId);
}

bool CVessoryImpl::CanServeContentOn(const std::shared_ptr<VessoryDatabase>& database,
                                     const std::u16string& applicationId) {
    // canServe starts true. Only ERROR_INVALID_PARAMETER from the audit forces false; for any
    // other result the auditor's CanServe decides.
    bool canServe = true;
    bool mismatch = false;
    std::vector<std::u16string> keys;
    if (Audit(database, applicationId, canServe, mismatch, keys) == ERROR_INVALID_PARAMETER) {
        return false;
    }
    return canServe;
}

DWORD CVessoryImpl::GetContent(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                               const GetContentRequest& request,
                               const ContentCollationParams& params, std::string& content,
                               bool* disabledByPolicy) {
    constexpr char16_t kFunction[] = u"CVessoryImpl::GetContent";
    if (!facilitator) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"zelFacilitator is NULL. Unable to serve the content");
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsZelEnabled(facilitator, request.category)) {
        if (disabledByPolicy != nullptr) {
            *disabledByPolicy = true;
        }
        return 0;
    }
    ReadLease lease(*this, request.lane);
    // The audit and the lookup run under the same lease, so both count against one request's
    // budget.
    DWORD result = ReadContent(lease.Database(), request, params, content);
    if (lease.End()) {
        ReportBudgetSpent(kFunction, request.appid);
        // A spent budget clears content even when ReadContent had succeeded.
        content.clear();
        result = kErrorRequestBudgetSpent;
    }
    return result;
}

DWORD CVessoryImpl::ReadContent(const std::shared_ptr<VessoryDatabase>& database,
                                const GetContentRequest& request,
                                const ContentCollationParams& params, std::string& content) {
    constexpr char16_t kFunction[] = u"CVessoryImpl::GetContent";
    // Every content request runs a full audit before its lookup.
    if (!CanServeContentOn(database, request.appid)) {
        return kErrorContentNotServable;
    }
    const std::string key = MakeContentKey(request);
    ZEL_LOG(ETWLogging::LevelInformation, kFunction, u"Table Name: %hs", kContentTable);
    ZEL_LOG(ETWLogging::LevelInformation, kFunction, u"Key: %hs", key);
    if (const DWORD error =
            GetValueByKey(*database, kContentTable, kKeyColumn, kValueColumn, key, content);
        error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Error in lookup for content in %hs. Key %hs. Code %d", kContentTable, key, error);
        content.clear();
        return error;
    }
    // A key that is found with an empty value gets its own code, kErrorContentEmpty, separate from
    // a lookup failure.
    if (content.empty()) {
        return kErrorContentEmpty;
    }
    CSqLiteRecordset resources;
    if (const DWORD error = OpenTable(*database, kResourcesTable, resources); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Error enumerating resource table %hs. Code %d",
                kResourcesTable, error);
        // A template whose Resources could not be applied is never served half-made.
        content.clear();
        return error;
    }
    // The collator rewrites content in place, applying the rows of the Resources table.
    CMessageContentCollator(&resources, &content).GetCollatedContent(params);
    return 0;
}

DWORD CVessoryImpl::CheckCacheIntegrity(const CacheIntegrityRequest& request,
                                        std::vector<std::u16string>& keys) {
    bool canServe = true;
    bool mismatch = false;
    std::vector<std::u16string> found;
    {
        // The block limits the lease, so the lane's lock is released before keys is touched. A
        // spent budget here is only logged; the audit's findings still decide the result.
        ReadLease lease(*this, request.lane);
        Audit(lease.Database(), request.appid, canServe, mismatch, found);
        if (lease.End()) {
            ReportBudgetSpent(u"CVessoryImpl::CheckCacheIntegrity", request.appid);
        }
    }
    // With no mismatch, keys is left as it was and 0 is returned.
    if (!mismatch) {
        return 0;
    }
    // Found keys are appended, so entries the caller already had stay ahead of them.
    keys.insert(keys.end(), found.begin(), found.end());
    return kErrorCacheMismatch;
}

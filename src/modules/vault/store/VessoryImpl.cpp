#include "modules/vault/store/VessoryImpl.h"

#include "diagnostics/exception/AutoCOMController.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "modules/vault/store/MessageContentCollator.h"
#include "modules/vault/store/MessageContentRules.h"
#include "modules/vault/store/VaultSchema.h"
#include "modules/vault/store/ZelCacheAuditor.h"

namespace {

using vault::kContentTable;
using vault::kKeyColumn;
using vault::kResourcesTable;
using vault::kValueColumn;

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

}  // namespace

CVessoryImpl::CVessoryImpl(std::shared_ptr<VessoryDatabase> database, VaultAuditParts parts)
    : database_(std::move(database)), parts_(std::move(parts)) {}

DWORD CVessoryImpl::Open(const std::string& path) {
    constexpr char16_t kFunction[] = u"CVessoryImpl::Open";
    if (database_->Handle() != nullptr) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Unexpected call to open database file %hs. Code %d", path,
                vault::kErrorAlreadyOpen);
        return vault::kErrorAlreadyOpen;
    }
    if (const DWORD error = database_->OpenReadOnly(path.c_str()); error != 0) {
        if (error == vault::kErrorSchemaRefused) {
            ZEL_LOG(ETWLogging::LevelError, kFunction, u"Refused database file %hs: %hs. Code %d",
                    path, database_->RefusalCause(), error);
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
    if (const DWORD error = database_->Exec("PRAGMA locking_mode=EXCLUSIVE;"); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Error opening database file %hs. Code %d",
                path, error);
        return error;
    }
    bool valid = false;
    if (const DWORD error = database_->CheckIntegrity(valid); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Error in integrity check. Database file %hs. Code %d", path, error);
        return error;
    }
    return 0;
}

bool CVessoryImpl::IsZelEnabled(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                                const std::u16string& category) {
    if (!facilitator) {
        ZEL_LOG(ETWLogging::LevelError, u"CVessoryImpl::IsZelEnabled", u"zelFacilitator is NULL");
        return false;
    }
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
    if (!IsZelEnabled(facilitator, request.category)) {
        if (disabledByPolicy != nullptr) {
            *disabledByPolicy = true;
        }
        return 0;
    }
    const std::string key = MakeViewersKey(request);
    const DWORD error =
        GetValueByKey(*database_, kContentTable, kKeyColumn, kValueColumn, key, viewers);
    if (error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Error in lookup for viewer in %hs. Key %hs. Code %d", kContentTable, key, error);
        viewers.clear();
    }
    return error;
}

DWORD CVessoryImpl::Audit(const std::u16string& applicationId, bool& canServe, bool& mismatch,
                          std::vector<std::u16string>& keys) {
    // The audit asks the service platform through COM on this (bus) thread.
    AutoCOMController com;
    auto marl =
        parts_.createMarlClient ? parts_.createMarlClient() : Ostrand::MarlClientAPI::Create();
    auto policy =
        parts_.createPolicyManager
            ? parts_.createPolicyManager()
            : std::make_shared<Messaging::PolicyManager>(std::make_shared<Ostrand::QnRegAPI>());
    CZelCacheAuditor auditor(database_, marl, policy,
                             std::make_shared<Messaging::CMessageContentRules>(database_));
    const DWORD result = auditor.DoAudit(applicationId);
    canServe = auditor.CanServe();
    mismatch = auditor.HasMismatch();
    keys = auditor.GetMismatchedKeys();
    if (marl) {
        marl->Uninitialize();
    }
    return result;
}

bool CVessoryImpl::CanServeContent(const std::u16string& applicationId) {
    bool canServe = true;
    bool mismatch = false;
    std::vector<std::u16string> keys;
    if (Audit(applicationId, canServe, mismatch, keys) == ERROR_INVALID_PARAMETER) {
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
    if (!CanServeContent(request.appid)) {
        return kErrorContentNotServable;
    }
    const std::string key = MakeContentKey(request);
    ZEL_LOG(ETWLogging::LevelInformation, kFunction, u"Table Name: %hs", kContentTable);
    ZEL_LOG(ETWLogging::LevelInformation, kFunction, u"Key: %hs", key);
    if (const DWORD error =
            GetValueByKey(*database_, kContentTable, kKeyColumn, kValueColumn, key, content);
        error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Error in lookup for content in %hs. Key %hs. Code %d", kContentTable, key, error);
        content.clear();
        return error;
    }
    if (content.empty()) {
        return kErrorContentEmpty;
    }
    CSqLiteRecordset resources;
    if (const DWORD error = OpenTable(*database_, kResourcesTable, resources); error != 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Error enumerating resource table %hs. Code %d",
                kResourcesTable, error);
        // A template whose Resources could not be applied is never served half-made.
        content.clear();
        return error;
    }
    CMessageContentCollator(&resources, &content).GetCollatedContent(params);
    return 0;
}

DWORD CVessoryImpl::CheckCacheIntegrity(const CacheIntegrityRequest& request,
                                        std::vector<std::u16string>& keys) {
    bool canServe = true;
    bool mismatch = false;
    std::vector<std::u16string> found;
    Audit(request.appid, canServe, mismatch, found);
    if (!mismatch) {
        return 0;
    }
    keys.insert(keys.end(), found.begin(), found.end());
    return kErrorCacheMismatch;
}

// One attached vault (a message hive): the file opened read-only, and the three questions asked
// of it: the viewer list of a culture, event type and category; the collated content of one
// viewer type; whether the file still matches the application's enrollment data. Policy is
// checked through the facilitator before anything is read. The hive registry owns the object;
// readers borrow it between acquire and release, several bus threads at once (each with its
// own recordset over the one database object).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "messaging/facilitator/Facilitator.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/policy/PolicyManager.h"
#include "modules/vault/store/SqLiteDatabase.h"
#include "modules/vault/store/VaultRequests.h"

// Collaborators each audit makes for itself; an empty member makes the usual object (a new
// platform client; a policy manager over a new registry object).
struct VaultAuditParts {
    std::function<std::shared_ptr<Ostrand::MarlClientAPI>()> createMarlClient;
    std::function<std::shared_ptr<Messaging::PolicyManager>()> createPolicyManager;
};

// Result codes of the reader.
inline constexpr DWORD kErrorContentEmpty = ERROR_EMPTY;
inline constexpr DWORD kErrorContentNotServable = ERROR_APP_DATA_EXPIRED;
inline constexpr DWORD kErrorCacheMismatch = ERROR_APP_DATA_REBOOT_REQUIRED;

class CVessoryImpl {
public:
    explicit CVessoryImpl(std::shared_ptr<VessoryDatabase> database, VaultAuditParts parts = {});
    CVessoryImpl(const CVessoryImpl&) = delete;
    CVessoryImpl& operator=(const CVessoryImpl&) = delete;
    virtual ~CVessoryImpl() = default;

    // Opens the file read-only and checks both server tables: 0, 1247 when already open, or the
    // database's code. The caller closes the database when this fails.
    virtual DWORD Open(const std::string& path);
    virtual bool IsZelEnabled(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                              const std::u16string& category);
    // The stored viewer list (JSON text), empty when none. 87 without a facilitator. When
    // messaging or the category is off by policy: 0, nothing read, and *disabledByPolicy (when
    // given) set true.
    virtual DWORD GetViewers(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                             const QueryCacheRequest& request, std::string& viewers,
                             bool* disabledByPolicy = nullptr);
    virtual bool CanServeContent(const std::u16string& applicationId);
    // The collated content. 87 without a facilitator; 0 with nothing (and *disabledByPolicy)
    // when off by policy; 4401 when the audit forbids serving; 4306 for empty or missing
    // content; else the lookup's or the Resources table's code, with the content emptied.
    virtual DWORD GetContent(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                             const GetContentRequest& request, const ContentCollationParams& params,
                             std::string& content, bool* disabledByPolicy = nullptr);
    // 4404 with the mismatched keys appended when the audit found any, else 0.
    virtual DWORD CheckCacheIntegrity(const CacheIntegrityRequest& request,
                                      std::vector<std::u16string>& keys);

    static std::string MakeViewersKey(const QueryCacheRequest& request);
    static std::string MakeContentKey(const GetContentRequest& request);

    const std::shared_ptr<VessoryDatabase>& Database() const { return database_; }

    // Readers that hold the hive now (changed by the registry).
    std::atomic<int32_t> useCount{0};

private:
    // Runs an audit of the application; its result, with the auditor's findings.
    DWORD Audit(const std::u16string& applicationId, bool& canServe, bool& mismatch,
                std::vector<std::u16string>& keys);

    std::shared_ptr<VessoryDatabase> database_;
    VaultAuditParts parts_;
};

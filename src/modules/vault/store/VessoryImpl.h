// One attached vault (a message hive): the file opened read-only, and the three questions asked
// of it: the viewer list of a culture, event type and category; the collated content of one
// viewer type; whether the file still matches the application's enrollment data. Policy is
// checked through the facilitator before anything is read. The hive registry owns the object;
// readers borrow it between acquire and release, several bus threads at once.
//
// The file is open on two connections, one per lane (VaultRequests.h): root's requests read
// through one, everyone else's through the other, so root's never wait behind a statement run
// for another user. A request holds its lane's connection for its whole length, and its
// statements run under a step budget (vault::kRequestSteps): past it the request is answered
// with no content (1816) and one line naming the application and the vault's version, so what a
// request costs does not depend on what the file holds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// A request whose statements took more than its step budget.
inline constexpr DWORD kErrorRequestBudgetSpent = ERROR_NOT_ENOUGH_QUOTA;

class CVessoryImpl {
public:
    explicit CVessoryImpl(std::shared_ptr<VessoryDatabase> database, VaultAuditParts parts = {});
    CVessoryImpl(const CVessoryImpl&) = delete;
    CVessoryImpl& operator=(const CVessoryImpl&) = delete;
    virtual ~CVessoryImpl() = default;

    // Opens the file read-only on both lanes' connections and checks both server tables: 0, 1247
    // when already open, or the database's code. The caller closes the hive when this fails.
    virtual DWORD Open(const std::string& path);
    // Closes both connections: 0, or the first failure (1287).
    DWORD Close();
    virtual bool IsZelEnabled(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                              const std::u16string& category);
    // The stored viewer list (JSON text), empty when none. 87 without a facilitator. When
    // messaging or the category is off by policy: 0, nothing read, and *disabledByPolicy (when
    // given) set true.
    virtual DWORD GetViewers(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                             const QueryCacheRequest& request, std::string& viewers,
                             bool* disabledByPolicy = nullptr);
    // On the others' lane.
    virtual bool CanServeContent(const std::u16string& applicationId);
    // The collated content. 87 without a facilitator; 0 with nothing (and *disabledByPolicy)
    // when off by policy; 4401 when the audit forbids serving; 4306 for empty or missing
    // content; 1816 when the request's budget ended a statement; else the lookup's or the
    // Resources table's code, with the content emptied.
    virtual DWORD GetContent(const std::shared_ptr<Messaging::Facilitator>& facilitator,
                             const GetContentRequest& request, const ContentCollationParams& params,
                             std::string& content, bool* disabledByPolicy = nullptr);
    // 4404 with the mismatched keys appended when the audit found any, else 0.
    virtual DWORD CheckCacheIntegrity(const CacheIntegrityRequest& request,
                                      std::vector<std::u16string>& keys);

    static std::string MakeViewersKey(const QueryCacheRequest& request);
    static std::string MakeContentKey(const GetContentRequest& request);

    // The others' lane's connection (the database the hive was made with).
    const std::shared_ptr<VessoryDatabase>& Database() const { return lanes_[0].database; }
    const std::shared_ptr<VessoryDatabase>& Reader(VaultLane lane) const {
        return lanes_[Index(lane)].database;
    }
    // The steps a request's statements may take (vault::kRequestSteps unless a test sets less).
    void SetRequestBudget(int steps) { requestSteps_ = steps; }

    // Readers that hold the hive now (changed by the registry).
    std::atomic<int32_t> useCount{0};

private:
    struct Lane {
        std::shared_ptr<VessoryDatabase> database;
        // Held by a request for its whole length: the budget is the connection's.
        std::mutex mutex;
    };
    class ReadLease;

    static size_t Index(VaultLane lane) { return lane == VaultLane::Root ? 1 : 0; }
    // Runs an audit of the application on the connection; its result, with the findings.
    DWORD Audit(const std::shared_ptr<VessoryDatabase>& database,
                const std::u16string& applicationId, bool& canServe, bool& mismatch,
                std::vector<std::u16string>& keys);
    bool CanServeContentOn(const std::shared_ptr<VessoryDatabase>& database,
                           const std::u16string& applicationId);
    // GetContent's reads, on the connection its lease holds.
    DWORD ReadContent(const std::shared_ptr<VessoryDatabase>& database,
                      const GetContentRequest& request, const ContentCollationParams& params,
                      std::string& content);
    // The line of a request its budget ended: the application and its installed vault version.
    void ReportBudgetSpent(const char16_t* function, const std::u16string& applicationId) const;

    std::array<Lane, 2> lanes_;
    VaultAuditParts parts_;
    int requestSteps_;
};

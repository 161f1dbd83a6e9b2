// Compares the content rules recorded in a vault file with the application's enrollment data as
// the service platform reports it now, for the policy's cache-integrity keys. The audit fails
// open: only a changed key whose policy forbids serving stale content stops serving. Made per
// check and read right after DoAudit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "platformclient/MarlClientAPI.h"
#include "messaging/policy/PolicyManager.h"
#include "modules/vault/store/MessageContentRules.h"

// The one mismatched key reported for a vault without content rules.
inline constexpr char16_t kNoRulesTableKey[] = u"NoRulesTable";

class CZelCacheAuditor {
public:
    CZelCacheAuditor(std::shared_ptr<VessoryDatabase> database,
                     std::shared_ptr<Ostrand::MarlClientAPI> marl,
                     std::shared_ptr<Messaging::PolicyManager> policy,
                     std::shared_ptr<Messaging::CMessageContentRules> rules);
    virtual ~CZelCacheAuditor() = default;

    // 0 or an error number: 87 empty id, 12 the platform client cannot be initialised, the
    // policy's error, the rules' error (4316 without a rules table, which counts as a
    // mismatch). Needs COM on the calling thread.
    virtual DWORD DoAudit(const std::u16string& applicationId);
    virtual bool HasMismatch() const { return mismatch_; }
    virtual bool CanServe() const { return canServe_; }
    virtual const std::vector<std::u16string>& GetMismatchedKeys() const { return mismatchedKeys_; }

private:
    bool canServe_ = true;
    bool mismatch_ = false;
    std::vector<std::u16string> mismatchedKeys_;
    std::shared_ptr<VessoryDatabase> database_;
    std::shared_ptr<Ostrand::MarlClientAPI> marl_;
    std::shared_ptr<Messaging::PolicyManager> policy_;
    std::shared_ptr<Messaging::CMessageContentRules> rules_;
};

/*
 * Runs one cache-integrity audit of an application's vault. DoAudit checks the id and brings up
 * the platform client. It then takes the cache-integrity keys from the policy, the enrollment
 * values from the platform client and the recorded values from the content rules, and compares
 * them key by key. The findings land in canServe_, mismatch_ and mismatchedKeys_, which the
 * getters return after the call.
 */
#include "modules/vault/store/ZelCacheAuditor.h"

#include <algorithm>
#include <limits>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/UtilityFunctions.h"
#include "messaging/policy/PolicyTypes.h"

namespace {

constexpr char16_t kAuditorFunction[] = u"CZelCacheAuditor::DoAudit";
constexpr char16_t kErrorId[] = u"12000008";
constexpr char16_t kSeverity[] = u"Error";
// The platform client could not be initialised.
constexpr DWORD kErrorMarlUnavailable = ERROR_INVALID_ACCESS;

// Every report from this file carries the same function name, error id and severity, plus the
// caller's file and line.
#define AUDIT_REPORT(...) \
    LogException(u"" __FILE_NAME__, kAuditorFunction, __LINE__, kErrorId, kSeverity, __VA_ARGS__)

bool EqualIgnoringCase(const std::u16string& a, const std::u16string& b) {
    return Messaging::CaseInsensitiveEqual()(a, b);
}

// Whether the enrollment value and the recorded one differ for the key. For "aff_id" only the
// part before the first "-" counts when those parts agree.
bool ValuesDiffer(const std::u16string& key, const std::u16string& enrolled,
                  const std::u16string& recorded) {
    // Keys are matched ignoring case, so "AFF_ID" gets the split rule too. Any other key differs
    // exactly when its whole values differ, ignoring case.
    if (!EqualIgnoringCase(key, u"aff_id")) {
        return !EqualIgnoringCase(enrolled, recorded);
    }
    const std::u16string enrolledPart = helper::SubstringBefore(enrolled, u"-");
    const std::u16string recordedPart = helper::SubstringBefore(recorded, u"-");
    ZEL_LOG(ETWLogging::LevelNormal, kAuditorFunction,
            u"After split aff_id value from Marl is %s and from content rules table is %s",
            enrolledPart, recordedPart);
    // Example: enrolled "abc-1" and recorded "ABC-2" split to "abc" and "ABC", which match
    // ignoring case, so the key counts as unchanged.
    if (EqualIgnoringCase(enrolledPart, recordedPart)) {
        ZEL_LOG(ETWLogging::LevelNormal, kAuditorFunction, u"Looks aff_id values are same");
        return false;
    }
    return !EqualIgnoringCase(enrolled, recorded);
}

}  // namespace

CZelCacheAuditor::CZelCacheAuditor(std::shared_ptr<VessoryDatabase> database,
                                   std::shared_ptr<Ostrand::MarlClientAPI> marl,
                                   std::shared_ptr<Messaging::PolicyManager> policy,
                                   std::shared_ptr<Messaging::CMessageContentRules> rules)
    : database_(std::move(database)),
      marl_(std::move(marl)),
      policy_(std::move(policy)),
      rules_(std::move(rules)) {}

DWORD CZelCacheAuditor::DoAudit(const std::u16string& applicationId) {
    if (applicationId.empty()) {
        AUDIT_REPORT(u"Error empty appid passed to method CZelCacheAuditor::DoAudit");
        return ERROR_INVALID_PARAMETER;
    }
    if (!marl_ || !marl_->IsInitialized()) {
        const HRESULT hr = marl_ ? marl_->Initialize() : E_POINTER;
        if (FAILED(hr)) {
            AUDIT_REPORT(u"Marl Initialize Failed in CZelCacheAuditor::DoAudit. Error : %0X",
                         static_cast<uint32_t>(hr));
            return kErrorMarlUnavailable;
        }
    }
    if (!policy_ || !rules_) {
        ZEL_LOG(ETWLogging::LevelError, kAuditorFunction,
                u"Cache audit has no policy or rules object");
        return ERROR_INVALID_PARAMETER;
    }
    // Findings are reset only after the input checks above, so a return before this point leaves
    // the previous audit's findings in the getters.
    canServe_ = true;
    mismatch_ = false;
    mismatchedKeys_.clear();

    Messaging::CacheIntegrityKeyMap policyKeys;
    if (const DWORD error = policy_->GetCacheIntegrityParamKeys(applicationId, marl_, policyKeys);
        error != 0) {
        AUDIT_REPORT(u"Error reading CacheIntegrityParamKeys from policy. Error: %d", error);
        return error;
    }
    // With no policy keys, or no enrollment data below, nothing is compared and the audit succeeds
    // with clean findings.
    if (policyKeys.empty()) {
        return 0;
    }
    zelhelper::FlatTextMap enrollment;
    zelhelper::GetAppContext(marl_, applicationId, enrollment);
    if (enrollment.empty()) {
        return 0;
    }
    Messaging::ContentRulesMap recorded;
    const DWORD loaded = rules_->LoadCacheIntegrityValueFromRules(recorded);
    // A missing rules table is not an error here; it reaches the empty-map case below.
    if (loaded != 0 && loaded != Messaging::kErrorNoRulesTable) {
        AUDIT_REPORT(u"Error reading CacheIntegrityParamValues from rules table. Error: %d",
                     loaded);
        return loaded;
    }
    // An empty map, from a missing table or from one without values, counts as a single mismatch
    // named kNoRulesTableKey, while serving stays allowed. The result is the load's code: 4316 or
    // 0.
    if (recorded.empty()) {
        mismatch_ = true;
        mismatchedKeys_.assign(1, kNoRulesTableKey);
        return loaded;
    }
    // Keys the enrollment lacks are reported once an audit, not once a key.
    std::u16string firstNotEnrolled;
    size_t notEnrolled = 0;
    // Policy keys are lowercased before lookup, so both maps are searched by lowercase keys. A key
    // the enrollment lacks is skipped, not a mismatch. A key with no recorded value, or with a
    // differing one, is a mismatch, and it stops serving only when serveStale is false.
    for (const auto& [policyKey, serveStale] : policyKeys) {
        std::u16string key = policyKey;
        helper::ToLowerInPlace(key);
        const auto enrolled = enrollment.find(key);
        if (enrolled == enrollment.end()) {
            // Only the first missing key is remembered; the others are just counted.
            if (notEnrolled++ == 0) {
                firstNotEnrolled = key;
            }
            continue;
        }
        const auto rule = recorded.find(key);
        if (rule != recorded.end() && !ValuesDiffer(key, enrolled->second, rule->second)) {
            continue;
        }
        mismatchedKeys_.push_back(key);
        mismatch_ = true;
        if (!serveStale) {
            canServe_ = false;
        }
    }
    if (notEnrolled == 1) {
        AUDIT_REPORT(
            u"Error in policy key %s under cache_integrity_params. Key not found in enrollment "
            u"data.",
            firstNotEnrolled);
    } else if (notEnrolled > 1) {
        // The count of extra keys is clamped to DWORD for the %lu format.
        AUDIT_REPORT(
            u"Error in policy key %s under cache_integrity_params. Key not found in enrollment "
            u"data (and %lu more keys).",
            firstNotEnrolled,
            static_cast<DWORD>(
                std::min<size_t>(notEnrolled - 1, std::numeric_limits<DWORD>::max())));
    }
    // Success even with mismatches: the caller reads the findings from the getters.
    return 0;
}

/*
 * Reads the device's cohort from the platform's local cache and turns its stored id text into a
 * signed 32-bit number. GetCohortId initialises the shared cache object if it is not yet
 * initialised, fetches the item under the messaging application id and the cohort service key, and
 * hands its text to ParseCohortData. A failed fetch or parse leaves the id empty, which ends as -1
 * with kEmptyId.
 */
#include "messaging/facilitator/FacilitatorCohortImpl.h"

#include <map>

#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueBstr.h"
#include "messaging/json/JSONParser.h"
#include "messaging/json/JsonUtilities.h"

namespace Messaging {
namespace {

constexpr char16_t kGetCohortId[] = u"Messaging::FacilitatorCohortImpl::GetCohortId";
constexpr char16_t kParseCohortData[] = u"Messaging::FacilitatorCohortImpl::ParseCohortData";
constexpr char16_t kCohortServiceKey[] = u"Marl_Cohort_V1";

// True for a value that carries nothing usable: null and both booleans always count as empty;
// strings, objects and arrays when they hold nothing; numbers when zero.
bool IsEmptyValue(const Quillon::json::Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            return true;
        case rapidjson::kStringType:
            return value.GetStringLength() == 0;
        case rapidjson::kObjectType:
            return value.MemberCount() == 0;
        case rapidjson::kArrayType:
            return value.Empty();
        case rapidjson::kNumberType:
            // Each number is read through the accessor its kind allows: a value beyond int64
            // (an unsigned 64-bit one) must not reach GetInt64.
            if (value.IsInt64()) {
                return value.GetInt64() == 0;
            }
            if (value.IsUint64()) {
                return value.GetUint64() == 0;
            }
            return value.GetDouble() == 0.0;
    }
    return false;
}

}  // namespace

FacilitatorCohortImpl::FacilitatorCohortImpl(
    std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache)
    : cache_(std::move(cache)) {}

int32_t FacilitatorCohortImpl::GetCohortId(int32_t& status) {
    // Without a cache object nothing can be read: -1, with status left unchanged.
    if (!cache_) {
        return -1;
    }
    // A cache object that an earlier lookup initialised is used as it is.
    if (!cache_->IsInitialized()) {
        const HRESULT hr = cache_->InitObject();
        if (FAILED(hr)) {
            ZEL_LOG(ETWLogging::LevelError, kGetCohortId,
                    u"Failed to initialize MarlGenericCacheObjectAPI, error code: 0x%08X", hr);
            return -1;
        }
    }
    std::u16string id;
    std::u16string name;
    // Both keys are copied into BSTRs for the COM call, and a failed allocation is thrown as
    // bad_alloc.
    Ambertide::com::UniqueBstr appId(SysAllocString(Constants::kMessagingApplicationId));
    Ambertide::com::UniqueBstr serviceKey(SysAllocString(kCohortServiceKey));
    if (!appId || !serviceKey) {
        throw std::bad_alloc();
    }
    Ambertide::com::UniqueBstr data;
    const HRESULT hr = cache_->GetData(appId.Get(), serviceKey.Get(), data.Out());
    // A failed read is only logged: id stays empty, and the check below turns that into kEmptyId.
    if (FAILED(hr)) {
        ZEL_LOG(ETWLogging::LevelError, kGetCohortId, u"GetData failed with result 0x%08X", hr);
    } else {
        const std::u16string text = data.ToText();
        ZEL_LOG(ETWLogging::LevelNormal, kGetCohortId,
                u"svc data returned from Get Data: %s, we will try to parse it", text);
        if (!ParseCohortData(text, id, name)) {
            ZEL_LOG(ETWLogging::LevelError, kGetCohortId,
                    u"Failed to parse svc data responce for cohort.");
        }
    }
    if (id.empty()) {
        status = kEmptyId;
        return -1;
    }
    // Digits accumulate in 64 bits so the INT32_MAX check runs before any overflow: "2147483648"
    // fails at its last digit, "0042" gives 42, and "-5" fails at the sign.
    int64_t value = 0;
    for (const char16_t c : id) {
        if (c < u'0' || c > u'9') {
            status = kInvalidId;
            return -1;
        }
        value = value * 10 + (c - u'0');
        if (value > INT32_MAX) {
            status = kInvalidId;
            return -1;
        }
    }
    return static_cast<int32_t>(value);
}

bool FacilitatorCohortImpl::ParseCohortData(const std::u16string& text, std::u16string& id,
                                            std::u16string& name) {
    Quillon::json::Document first;
    if (!JSONParser::InitJsonDocument(text, first)) {
        return false;
    }
    Quillon::json::Document document;
    if (!Quillon::json::ParseText(document, text)) {
        ZEL_LOG(ETWLogging::LevelError, kParseCohortData,
                u"Unexpected error, can't parse, returning.");
        return false;
    }
    // An empty object is a valid, empty cohort: true with both texts cleared, which GetCohortId
    // then reports as kEmptyId.
    if (document.IsObject() && document.MemberCount() == 0) {
        id.clear();
        name.clear();
        return true;
    }
    // "old" wins when both members are present; "new" is looked at only when "old" is absent.
    const Quillon::json::Value* cohort = JSONParser::findDocumentField(document, u"old");
    if (cohort == nullptr) {
        cohort = JSONParser::findDocumentField(document, u"new");
    }
    if (cohort == nullptr) {
        return false;
    }
    // A member that is present but empty, such as "", {} or a boolean, fails here instead of
    // giving empty texts.
    if (IsEmptyValue(*cohort)) {
        ZEL_LOG(ETWLogging::LevelError, kParseCohortData,
                u"Cohort data is empty, nothing to parse, returning.");
        return false;
    }
    std::map<std::u16string, std::u16string> fields;
    // The member must be a string holding a flat JSON object, whose text is unpacked into a
    // key-to-text map.
    if (!cohort->IsString() ||
        !JsonUtilities::ParsePlaneJsonToMap(
            std::u16string(cohort->GetString(), cohort->GetStringLength()), fields)) {
        ZEL_LOG(ETWLogging::LevelError, kParseCohortData, u"Failed to parse out cohort data.");
        return false;
    }
    // operator[] gives an empty text for a missing key, so an item without "id" still returns true
    // and ends as kEmptyId.
    id = fields[u"id"];
    name = fields[u"name"];
    return true;
}

}  // namespace Messaging

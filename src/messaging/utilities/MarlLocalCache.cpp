/*
 * Reads one item of the Marl local cache by application id and service key. On top of that it
 * reads the last cadence call status: the runner service item is parsed as JSON and its boolean
 * member is taken. Each failure is logged and mapped to its own Win32 code.
 */
#include "messaging/utilities/MarlLocalCache.h"

#include <new>

#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueBstr.h"
#include "messaging/json/JSONFormatter.h"

namespace Messaging::Utilities {
namespace {

using Ambertide::com::UniqueBstr;
using ETWLogging::LevelError;

constexpr DWORD kErrorInternal = 1359;  // ERROR_INTERNAL_ERROR: the item could not be read

// A null string here means the copy could not be allocated, so the failure surfaces as
// std::bad_alloc instead of an error code.
UniqueBstr MakeBstr(const std::u16string& text) {
    UniqueBstr bstr = UniqueBstr::FromText(text);
    if (!bstr) {
        throw std::bad_alloc();
    }
    return bstr;
}

}  // namespace

DWORD GetMarlLocalCacheData(const std::u16string& applicationId, const std::u16string& serviceKey,
                            std::u16string& data,
                            std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::GetMarlLocalCacheData";
    // When no cache is injected, a default one is made; InitObject runs on every call, whether the
    // cache was injected or not.
    if (!cache) {
        cache = Ostrand::MarlGenericCacheObjectAPI::Create();
    }
    HRESULT hr = cache ? cache->InitObject() : E_POINTER;
    if (FAILED(hr)) {
        ZEL_LOG(LevelError, kFunction, u"MarlGenericCacheObjectAPI::InitObject() failed %0x", hr);
        return ERROR_INVALID_ACCESS;
    }
    const UniqueBstr appId = MakeBstr(applicationId);
    const UniqueBstr key = MakeBstr(serviceKey);
    UniqueBstr item;
    hr = cache->GetData(appId.Get(), key.Get(), item.Out());
    if (FAILED(hr)) {
        ZEL_LOG(LevelError, kFunction, u"MarlGenericCacheObjectAPI::GetData failed %0x", hr);
        return kErrorInternal;
    }
    // data is written only on success, so every failure leaves it as the caller passed it.
    data = item.ToText();
    return ERROR_SUCCESS;
}

DWORD GetLastCadenceCallStatus(const std::u16string& applicationId, bool& status,
                               std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::GetLastCadenceCallStatus";
    if (applicationId.empty()) {
        ZEL_LOG(LevelError, kFunction, u"GetLastCadenceCallStatus appID is empty");
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string data;
    // The cache is moved through unchanged, so a test double passed here serves the read.
    const DWORD result =
        GetMarlLocalCacheData(applicationId, kRunnerServiceKey, data, std::move(cache));
    if (result != ERROR_SUCCESS) {
        return result;
    }
    Quillon::JSONFormatter json;
    if (!json.Parse(data)) {
        ZEL_LOG(LevelError, kFunction, u"Json parse failed");
        return ERROR_INVALID_DATA;
    }
    // status changes only after the member is read, so any failed step leaves the caller's value
    // in place.
    bool value = false;
    if (!json.GetBool(kLastCadenceStatusMember, value)) {
        ZEL_LOG(LevelError, kFunction, u"Unable to get the value of LAST_CADENCE_STATUS_REG_VALUE");
        return ERROR_READ_FAULT;
    }
    status = value;
    ZEL_LOG(ETWLogging::LevelInformation, kFunction, u"GetLastCadenceCallStatus value read as %ld",
            static_cast<LONG>(value));
    return ERROR_SUCCESS;
}

}  // namespace Messaging::Utilities

#include "messaging/cache/MarlLocalCache.h"

#include <new>

#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueBstr.h"
#include "messaging/json/JSONFormatter.h"
#include "messaging/json/JsonText.h"

namespace Messaging::Utilities {
namespace {

using Ambertide::com::UniqueBstr;
using ETWLogging::LevelError;

constexpr DWORD kErrorInternal = ERROR_INTERNAL_ERROR;  // the item could not be read

UniqueBstr MakeBstr(const std::u16string& text) {
    UniqueBstr bstr = UniqueBstr::FromText(text);
    if (!bstr) {
        throw std::bad_alloc();
    }
    return bstr;
}

// A new cache object when none is given; initialised unless it already is.
HRESULT InitCache(std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI>& cache) {
    if (!cache) {
        cache = Ostrand::MarlGenericCacheObjectAPI::Create();
    }
    if (!cache) {
        return E_POINTER;
    }
    return cache->IsInitialized() ? S_OK : cache->InitObject();
}

// InitCache for one call of `function`; false, logged, when the object cannot be initialised.
bool ReadyCache(std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI>& cache,
                const char16_t* function) {
    const HRESULT hr = InitCache(cache);
    if (FAILED(hr)) {
        ZEL_LOG(LevelError, function, u"MarlGenericCacheObjectAPI::InitObject() failed %0x", hr);
        return false;
    }
    return true;
}

// A stored record's status: 0 with `status` set, 13 when the text is not a JSON object (the
// record's "Json parse failed"), 30 when it has no boolean member; logged under `function`
// (nothing logged when it is null).
DWORD ParseStatus(const std::u16string& text, bool& status, const char16_t* function) {
    Quillon::JSONFormatter json;
    if (!json.Parse(text)) {
        if (function != nullptr) {
            ZEL_LOG(LevelError, function, u"Json parse failed");
        }
        return kErrorNotJsonObject;
    }
    if (!json.GetBool(kLastCadenceStatusMember, status)) {
        if (function != nullptr) {
            ZEL_LOG(LevelError, function,
                    u"Unable to get the value of LAST_CADENCE_STATUS_REG_VALUE");
        }
        return kErrorNoCadenceStatus;
    }
    return ERROR_SUCCESS;
}

enum class Write { Always, OnlyIfDamaged };

// UpdateLastCadenceCallStatus; with OnlyIfDamaged, a record that reads well by now (a run wrote
// it meanwhile) is left as it is.
DWORD UpdateStatus(const std::u16string& applicationId, bool status,
                   std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache, Write when);

}  // namespace

DWORD GetMarlLocalCacheData(const std::u16string& applicationId, const std::u16string& serviceKey,
                            std::u16string& data,
                            std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::GetMarlLocalCacheData";
    if (!ReadyCache(cache, kFunction)) {
        return ERROR_INVALID_ACCESS;
    }
    const UniqueBstr appId = MakeBstr(applicationId);
    const UniqueBstr key = MakeBstr(serviceKey);
    UniqueBstr item;
    const HRESULT hr = cache->GetData(appId.Get(), key.Get(), item.Out());
    if (FAILED(hr)) {
        // Nothing stored is told from a read that failed: a caller may take the first as a new
        // application's state, which is no error. The cache's answer is a detail (level 1);
        // what happened is said at information, which the trace keeps.
        const bool nothingStored = hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        ZEL_LOG(nothingStored ? ETWLogging::LevelNormal : LevelError, kFunction,
                u"MarlGenericCacheObjectAPI::GetData failed %0x", hr);
        if (nothingStored) {
            ZEL_LOG(ETWLogging::LevelInformation, kFunction,
                    u"Nothing is stored yet under %s for %s: a first run", serviceKey,
                    applicationId);
        }
        return nothingStored ? kErrorNothingStored : kErrorInternal;
    }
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
    const DWORD result = GetMarlLocalCacheData(applicationId, kRunnerServiceKey, data, cache);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    bool value = false;
    const DWORD parsed = ParseStatus(data, value, kFunction);
    if (parsed != ERROR_SUCCESS) {
        if (!data.empty()) {
            // A damaged record (not a missing one) would answer every later read as unknown, and
            // the environment runs that wait for the last cadence run's outcome would stay
            // refused until a cadence run rewrote it: it is repaired as an update repairs it,
            // with the status an unknown one counts as.
            ZEL_LOG(LevelError, kFunction,
                    u"The stored last cadence record is unreadable (error %lu): counted as "
                    u"success and repaired",
                    parsed);
            (void)UpdateStatus(applicationId, true, std::move(cache), Write::OnlyIfDamaged);
        }
        return parsed;
    }
    status = value;
    ZEL_LOG(ETWLogging::LevelInformation, kFunction, u"GetLastCadenceCallStatus value read as %ld",
            static_cast<LONG>(value));
    return ERROR_SUCCESS;
}

DWORD SetMarlLocalCacheData(const std::u16string& applicationId, const std::u16string& serviceKey,
                            const std::u16string& data,
                            std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::SetMarlLocalCacheData";
    if (!ReadyCache(cache, kFunction)) {
        return ERROR_INVALID_ACCESS;
    }
    const UniqueBstr appId = MakeBstr(applicationId);
    const UniqueBstr key = MakeBstr(serviceKey);
    const UniqueBstr item = MakeBstr(data);
    const HRESULT hr = cache->SetDataForLocalService(appId.Get(), key.Get(), item.Get());
    if (FAILED(hr)) {
        ZEL_LOG(LevelError, kFunction,
                u"MarlGenericCacheObjectAPI::SetDataForLocalService failed %0x", hr);
        return kErrorInternal;
    }
    return ERROR_SUCCESS;
}

DWORD UpdateLastCadenceCallStatus(const std::u16string& applicationId, bool status,
                                  std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache) {
    return UpdateStatus(applicationId, status, std::move(cache), Write::Always);
}

namespace {

DWORD UpdateStatus(const std::u16string& applicationId, bool status,
                   std::shared_ptr<Ostrand::MarlGenericCacheObjectAPI> cache, Write when) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::UpdateLastCadenceCallStatus";
    if (applicationId.empty()) {
        ZEL_LOG(LevelError, kFunction, u"UpdateLastCadenceCallStatus appID is empty");
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string text = u"{\"last_cadencecall_status\":true}";
    std::u16string stored;
    {
        // The first run of an application finds nothing in the cache.
        const ETWLogging::ExpectedFailures absent;
        if (GetMarlLocalCacheData(applicationId, kRunnerServiceKey, stored, cache) ==
                ERROR_SUCCESS &&
            !stored.empty()) {
            text = std::move(stored);
        } else if (when == Write::OnlyIfDamaged) {
            return ERROR_SUCCESS;  // gone or unreadable meanwhile: nothing to repair
        } else {
            ZEL_LOG(LevelError, kFunction,
                    u"Ignoring read failure as in case if it does not exist in the marl cache");
        }
    }
    if (when == Write::OnlyIfDamaged) {
        bool current = false;
        if (ParseStatus(text, current, nullptr) == ERROR_SUCCESS) {
            return ERROR_SUCCESS;
        }
    }
    Quillon::json::Document document;
    if (!Quillon::json::ParseText(document, text) || !document.IsObject()) {
        // A damaged record would otherwise refuse every later update (and every read), and the
        // environment runs that wait for a recorded outcome would stay refused for good: the
        // update repairs it by starting from the default record.
        ZEL_LOG(LevelError, kFunction, u"Json parse failed");
        ZEL_LOG(LevelError, kFunction,
                u"The stored last cadence record is not a JSON object; it is replaced by the "
                u"default record");
        document.SetObject();  // the default record: its one member is set below
    }
    document.RemoveMember(kLastCadenceStatusMember);
    document.AddMember(Quillon::json::Value(kLastCadenceStatusMember, document.GetAllocator()),
                       Quillon::json::Value(status), document.GetAllocator());
    const DWORD result = SetMarlLocalCacheData(applicationId, kRunnerServiceKey,
                                               Quillon::json::WriteCompact(document), cache);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    ZEL_LOG(ETWLogging::LevelInformation, kFunction, u"UpdateLastCadenceCallStatus updated as %ld",
            static_cast<LONG>(status));
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace Messaging::Utilities

/*
 * Implements the cache object's two working slots on top of the cache store and answers E_NOTIMPL
 * from every reserved slot. Each working method runs its body through RunMethod, which turns the
 * body's Status into the returned HRESULT and leaves an error object when it fails. Inside a body
 * the steps are chained on status.ok(), so the first failing check decides the result and later
 * steps are skipped.
 */
#include "CacheObject.h"

#include <optional>
#include <string>

#include "CacheStore.h"
#include "MethodSupport.h"

namespace marl {
namespace {

// Both the read and the write refuse an empty id or key with E_INVALIDARG; a null BSTR counts as
// empty, since FromBstr gives an empty string for it.
Status CheckPair(const std::string& appId, const std::string& serviceKey) {
    if (appId.empty() || serviceKey.empty()) {
        return Status::Fail(E_INVALIDARG, "The application id and the service key must be given");
    }
    return Status::Ok();
}

}  // namespace

HRESULT CacheObject::GetData(BSTR appId, BSTR serviceKey, BSTR* data) {
    return RunMethod(IID_IMarlGenericCacheObject, [&] {
        const std::string app = FromBstr(appId);
        const std::string key = FromBstr(serviceKey);
        // The out pointer is checked and cleared before anything else, so *data is null after
        // every later failure.
        Status status = CheckOut(data);
        if (status.ok()) {
            status = CheckPair(app, key);
        }
        std::optional<std::string> stored;
        if (status.ok()) {
            status = CacheGet(app, key, stored);
        }
        // A lookup that succeeds but finds nothing becomes ERROR_NOT_FOUND, as the interface
        // states, rather than an empty text.
        if (status.ok() && !stored) {
            status = Status::Fail(HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
                                  "No data is stored for " + app + " under " + key);
        }
        return status.ok() ? ToBstr(*stored, data) : status;
    });
}

HRESULT CacheObject::SetDataForLocalService(BSTR appId, BSTR serviceKey, BSTR data) {
    return RunMethod(IID_IMarlGenericCacheObject, [&] {
        const std::string app = FromBstr(appId);
        const std::string key = FromBstr(serviceKey);
        std::string text;
        Status status = CheckPair(app, key);
        if (status.ok()) {
            // Text to be stored uses the strict conversion, so an unpaired surrogate is refused
            // instead of being saved as U+FFFD.
            status = FromBstrStrict(data, text);
        }
        return status.ok() ? CacheSet(app, key, text) : status;
    });
}

HRESULT CacheObject::Reserved3() {
    return NotImplemented(IID_IMarlGenericCacheObject);
}
HRESULT CacheObject::Reserved4() {
    return NotImplemented(IID_IMarlGenericCacheObject);
}
HRESULT CacheObject::Reserved5() {
    return NotImplemented(IID_IMarlGenericCacheObject);
}
HRESULT CacheObject::Reserved6() {
    return NotImplemented(IID_IMarlGenericCacheObject);
}
// The out parameter is cleared first, so the caller finds null rather than whatever it held
// before.
HRESULT CacheObject::Reserved7(BSTR, BSTR, BSTR* reply) {
    if (reply != nullptr) {
        *reply = nullptr;
    }
    return NotImplemented(IID_IMarlGenericCacheObject);
}
HRESULT CacheObject::Reserved9() {
    return NotImplemented(IID_IMarlGenericCacheObject);
}

}  // namespace marl

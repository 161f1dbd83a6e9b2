// The registry's operations: listing the subkeys of a key and its counts and sizes.
#include "registry/Registry.h"

#include <algorithm>

#include "base/text.h"
#include "registry/KeyAccess.h"
#include "registry/ServiceClient.h"

namespace win32::registry {

using namespace detail;

Result<std::u16string> EnumKey(HKEY key, DWORD index, FILETIME* lastWrite) {
    // When ThroughService is true, the whole call is delegated to the service and nothing below
    // runs.
    if (service::ThroughService()) {
        return service::EnumKey(key, index, lastWrite);
    }
    // Starts as end-of-list and is replaced only once a name is decoded; a failing lambda result
    // overrides it on return anyway.
    Result<std::u16string> out = Result<std::u16string>::Fail(ERROR_NO_MORE_ITEMS);
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_ENUMERATE_SUB_KEYS)) {
            return denied;
        }
        auto children = MergedChildren(db, obj);
        // index counts into the list MergedChildren returns, so an index past its end answers
        // ERROR_NO_MORE_ITEMS, which marks the end of enumeration.
        if (index >= children.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        if (lastWrite != nullptr) {
            *lastWrite = ToFileTime(children[index].mtime);
        }
        auto name = Utf8ToUtf16(children[index].name);
        out = name.ok() ? Result<std::u16string>::Ok(std::move(name.value))
                        : Result<std::u16string>::Fail(ERROR_REGISTRY_CORRUPT);
        // The lambda returns out's own error, so an undecodable stored name surfaces to the caller
        // as ERROR_REGISTRY_CORRUPT.
        return out.error;
    });
    return e == ERROR_SUCCESS ? out : Result<std::u16string>::Fail(e);
}

Result<KeyInfo> QueryInfo(HKEY key) {
    if (service::ThroughService()) {
        return service::QueryInfo(key);
    }
    KeyInfo info;
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_QUERY_VALUE)) {
            return denied;
        }
        auto children = MergedChildren(db, obj);
        info.subKeys = static_cast<DWORD>(children.size());
        for (const auto& child : children) {
            auto wide = Utf8ToUtf16(child.name);
            // Name lengths are counted in UTF-16 code units of the converted names, while
            // maxValueLength below is the value's data size in bytes.
            info.maxSubKeyLength =
                std::max(info.maxSubKeyLength, static_cast<DWORD>(wide.value.size()));
        }
        auto values = MergedValues(db, obj);
        info.values = static_cast<DWORD>(values.size());
        for (const auto& value : values) {
            auto wide = Utf8ToUtf16(value.name);
            info.maxValueNameLength =
                std::max(info.maxValueNameLength, static_cast<DWORD>(wide.value.size()));
            info.maxValueLength =
                std::max(info.maxValueLength, static_cast<DWORD>(value.data.size()));
        }
        auto sd = store::GetSecurity(db, obj.layers.front());
        // An unreadable descriptor reports a length of 0 rather than failing, unlike a missing key
        // row just below, which fails the whole query.
        info.securityLength = sd.ok() ? static_cast<DWORD>(sd.value.size()) : 0;
        auto row = store::GetKey(db, obj.layers.front());
        if (!row.ok()) {
            return row.error;
        }
        info.lastWrite = ToFileTime(row.value.mtime);
        return ERROR_SUCCESS;
    });
    return e == ERROR_SUCCESS ? Result<KeyInfo>::Ok(info) : Result<KeyInfo>::Fail(e);
}

}  // namespace win32::registry

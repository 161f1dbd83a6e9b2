// The registry's operations: reading, writing, deleting and listing the values of a key.
#include "registry/Registry.h"

#include "base/text.h"
#include "registry/KeyAccess.h"
#include "registry/ServiceClient.h"

namespace win32::registry {

using namespace detail;

// When ThroughService says so, the whole call goes to the service client; otherwise the key's
// layers are searched in order and the first layer holding the name answers, so a user's classes
// hide a machine value of the same name.
Result<ValueData> QueryValue(HKEY key, std::u16string_view name) {
    if (service::ThroughService()) {
        return service::QueryValue(key, name);
    }
    auto utf8 = ValueName(name);
    if (!utf8.ok()) {
        return Result<ValueData>::Fail(utf8.error);
    }
    Result<ValueData> out = Result<ValueData>::Fail(ERROR_FILE_NOT_FOUND);
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_QUERY_VALUE)) {
            return denied;
        }
        for (int64_t layer : obj.layers) {
            auto row = store::GetValue(db, layer, utf8.value);
            if (row.ok()) {
                out = ToValueData(std::move(row.value));
                return out.error;
            }
            // Any error other than a missing value ends the search instead of trying the next
            // layer.
            if (row.error != ERROR_FILE_NOT_FOUND) {
                return row.error;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
    return e == ERROR_SUCCESS ? out : Result<ValueData>::Fail(e);
}

DWORD SetValue(HKEY key, std::u16string_view name, DWORD type, const BYTE* data, size_t size) {
    if (service::ThroughService()) {
        return service::SetValue(key, name, type, data, size);
    }
    auto utf8 = ValueName(name);
    if (!utf8.ok()) {
        return utf8.error;
    }
    if (size > 0 && data == nullptr) {
        return ERROR_NOACCESS;
    }
    return WithKey(key, true, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_SET_VALUE)) {
            return denied;
        }
        // Only the first layer is written, even when the value read so far came from a lower one.
        const int64_t target = obj.layers.front();
        // The lambda tells WithinQuota the net bytes the write adds: twice the UTF-8 name length
        // plus the data, so 16 for a 3-byte name and 10 data bytes, less what ValueBytes reports
        // for the value being replaced. PutValue runs only when WithinQuota returns ERROR_SUCCESS.
        DWORD e = WithinQuota(db, target, [&]() -> Result<int64_t> {
            auto replaced = store::ValueBytes(db, target, utf8.value);
            const auto stored = static_cast<int64_t>(2 * utf8.value.size() + size);
            return replaced.ok() ? Result<int64_t>::Ok(stored - replaced.value) : replaced;
        });
        return e != ERROR_SUCCESS ? e : store::PutValue(db, target, utf8.value, type, data, size);
    });
}

DWORD DeleteValue(HKEY key, std::u16string_view name) {
    if (service::ThroughService()) {
        return service::DeleteValue(key, name);
    }
    auto utf8 = ValueName(name);
    if (!utf8.ok()) {
        return utf8.error;
    }
    return WithKey(key, true, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_SET_VALUE)) {
            return denied;
        }
        // Deletes from the first layer that has the name; lower layers keep theirs, so a
        // same-named value below can show through afterwards.
        for (int64_t layer : obj.layers) {
            DWORD e = store::DropValue(db, layer, utf8.value);
            if (e != ERROR_FILE_NOT_FOUND) {
                return e;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

Result<ValueData> EnumValue(HKEY key, DWORD index) {
    if (service::ThroughService()) {
        return service::EnumValue(key, index);
    }
    Result<ValueData> out = Result<ValueData>::Fail(ERROR_NO_MORE_ITEMS);
    DWORD e = WithKey(key, false, [&](Database& db, const KeyObject& obj) -> DWORD {
        if (DWORD denied = NeedAccess(obj, KEY_QUERY_VALUE)) {
            return denied;
        }
        auto values = MergedValues(db, obj);
        // The index counts the merged list, rebuilt on each call, so indexes move if values change
        // between calls.
        if (index >= values.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        out = ToValueData(std::move(values[index]));
        return out.error;
    });
    return e == ERROR_SUCCESS ? out : Result<ValueData>::Fail(e);
}

}  // namespace win32::registry

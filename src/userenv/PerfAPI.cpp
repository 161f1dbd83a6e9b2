/*
 * Forwards each performance-counter (PDH) operation and the HKEY_PERFORMANCE_DATA registry read
 * one-to-one, filling in the fixed arguments. Those are the real-time data source for queries, the
 * local machine for name lookups, and no flags. Callers get the object from MakePerfAPI as a
 * shared pointer.
 */
#include "userenv/PerfAPI.h"

namespace ZelCommon::UserEnv {

PDH_STATUS PerfAPI::OpenQuery(PDH_HQUERY* query) {
    return ::PdhOpenQueryW(nullptr, 0, query);
}

PDH_STATUS PerfAPI::AddCounter(PDH_HQUERY query, const std::u16string& path,
                               PDH_HCOUNTER* counter) {
    return ::PdhAddCounterW(query, path.c_str(), 0, counter);
}

PDH_STATUS PerfAPI::RemoveCounter(PDH_HCOUNTER counter) {
    return ::PdhRemoveCounter(counter);
}

PDH_STATUS PerfAPI::CloseQuery(PDH_HQUERY query) {
    return ::PdhCloseQuery(query);
}

PDH_STATUS PerfAPI::CollectQueryData(PDH_HQUERY query) {
    return ::PdhCollectQueryData(query);
}

// As with PDH generally, a first call with a null items buffer reports the needed byte size in
// bufferSize, and the caller allocates and calls again.
PDH_STATUS PerfAPI::GetFormattedCounterArray(PDH_HCOUNTER counter, DWORD format, DWORD* bufferSize,
                                             DWORD* itemCount, PDH_FMT_COUNTERVALUE_ITEM_W* items) {
    return ::PdhGetFormattedCounterArrayW(counter, format, bufferSize, itemCount, items);
}

PDH_STATUS PerfAPI::GetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format,
                                             PDH_FMT_COUNTERVALUE* value) {
    return ::PdhGetFormattedCounterValue(counter, format, nullptr, value);
}

PDH_STATUS PerfAPI::ValidatePath(const std::u16string& path) {
    return ::PdhValidatePathW(path.c_str());
}

PDH_STATUS PerfAPI::MakeCounterPath(PDH_COUNTER_PATH_ELEMENTS_W* elements, LPWSTR buffer,
                                    DWORD* size) {
    return ::PdhMakeCounterPathW(elements, buffer, size, 0);
}

PDH_STATUS PerfAPI::LookupPerfNameByIndex(DWORD index, LPWSTR buffer, DWORD* size) {
    return ::PdhLookupPerfNameByIndexW(nullptr, index, buffer, size);
}

// Reads from the registry's performance-data key; a size that is too small returns
// ERROR_MORE_DATA, so callers grow the buffer and retry.
LSTATUS PerfAPI::QueryPerformanceValue(const std::u16string& name, BYTE* data, DWORD* size) {
    return ::RegQueryValueExW(HKEY_PERFORMANCE_DATA, name.c_str(), nullptr, nullptr, data, size);
}

std::shared_ptr<PerfAPI> MakePerfAPI() {
    return std::make_shared<PerfAPI>();
}

}  // namespace ZelCommon::UserEnv

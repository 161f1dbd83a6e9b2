// The performance monitor's system calls, one per operation, so its logic runs against a fake
// (userenv/testing/FakePerfAPI.h). The default forwards to PDH and the registry.
#pragma once

#include <memory>
#include <string>

#include <windows.h>
#include <pdh.h>

namespace ZelCommon::UserEnv {

// All methods are virtual and return the operation's status, so a subclass can script any single
// one of them; the virtual destructor lets such a subclass be owned and destroyed through a
// PerfAPI pointer.
class PerfAPI {
public:
    virtual ~PerfAPI() = default;

    virtual PDH_STATUS OpenQuery(PDH_HQUERY* query);
    virtual PDH_STATUS AddCounter(PDH_HQUERY query, const std::u16string& path,
                                  PDH_HCOUNTER* counter);
    virtual PDH_STATUS RemoveCounter(PDH_HCOUNTER counter);
    virtual PDH_STATUS CloseQuery(PDH_HQUERY query);
    virtual PDH_STATUS CollectQueryData(PDH_HQUERY query);
    // Follows PDH's two-call pattern: with items null it reports the needed size in bytes through
    // *bufferSize and returns PDH_MORE_DATA, then a second call fills a buffer of that size.
    virtual PDH_STATUS GetFormattedCounterArray(PDH_HCOUNTER counter, DWORD format,
                                                DWORD* bufferSize, DWORD* itemCount,
                                                PDH_FMT_COUNTERVALUE_ITEM_W* items);
    virtual PDH_STATUS GetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format,
                                                PDH_FMT_COUNTERVALUE* value);
    virtual PDH_STATUS ValidatePath(const std::u16string& path);
    // *size is counted in characters, not bytes, and on return holds the length including the
    // terminator.
    virtual PDH_STATUS MakeCounterPath(PDH_COUNTER_PATH_ELEMENTS_W* elements, LPWSTR buffer,
                                       DWORD* size);
    // Turns a counter or object index into its name, with the same character-counted *size as
    // MakeCounterPath.
    virtual PDH_STATUS LookupPerfNameByIndex(DWORD index, LPWSTR buffer, DWORD* size);
    // RegQueryValueExW on HKEY_PERFORMANCE_DATA.
    virtual LSTATUS QueryPerformanceValue(const std::u16string& name, BYTE* data, DWORD* size);
};

std::shared_ptr<PerfAPI> MakePerfAPI();

}  // namespace ZelCommon::UserEnv

// Test double of the performance monitor's PDH and registry seam: a scripted PDH and registry
// (its clock in tests is foundation/time/testing/FakeClock.h).
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "userenv/PerfAPI.h"

namespace ZelCommon::UserEnv::testing {

// Answers from a script: `failures` names an operation ("OpenQuery", "CollectQueryData#2" for
// its second call, "ArraySize", "ArrayRead", "ValidatePath", "MakeCounterPath",
// "LookupPerfNameByIndex", "Registry", "Registry#2", "AddCounter") and its status. Counters are
// told apart by the path they were added with; items holds each path's array.
class FakePerfAPI : public PerfAPI {
public:
    using Items = std::vector<std::pair<std::u16string, double>>;
    // Keys are an operation name or "name#n"; for call n, a numbered key wins over the plain one.
    std::map<std::string, LONG> failures;
    // Instance names and values per counter path; a path with no entry reads as an empty array,
    // because operator[] inserts one.
    std::map<std::u16string, Items> items;
    // Every path passed to ValidatePath, in order, recorded even when the call is scripted to
    // fail.
    std::vector<std::u16string> validated;
    // Paths of successful AddCounter calls; a counter handle is its 1-based position here.
    std::vector<std::u16string> added;
    // Per-operation call counts that Fail keeps, including calls that fail.
    std::map<std::string, int> calls;

    // The handle is a fixed non-null value that no other method checks.
    PDH_STATUS OpenQuery(PDH_HQUERY* query) override {
        if (auto f = Fail("OpenQuery")) {
            return f;
        }
        *query = reinterpret_cast<PDH_HQUERY>(0x1000);
        return ERROR_SUCCESS;
    }
    // A scripted failure returns before recording, so a failed add takes no handle number.
    PDH_STATUS AddCounter(PDH_HQUERY, const std::u16string& path, PDH_HCOUNTER* counter) override {
        if (auto f = Fail("AddCounter")) {
            return f;
        }
        added.push_back(path);
        *counter = reinterpret_cast<PDH_HCOUNTER>(added.size());
        return ERROR_SUCCESS;
    }
    // These three succeed unless scripted; "CollectQueryData#2" fails only the second collection.
    PDH_STATUS RemoveCounter(PDH_HCOUNTER) override { return Fail("RemoveCounter"); }
    PDH_STATUS CloseQuery(PDH_HQUERY) override { return Fail("CloseQuery"); }
    PDH_STATUS CollectQueryData(PDH_HQUERY) override { return Fail("CollectQueryData"); }
    // Works like the real array read: with out null it reports the size, otherwise it fills out; a
    // handle outside 1..added.size() is PDH_INVALID_HANDLE.
    PDH_STATUS GetFormattedCounterArray(PDH_HCOUNTER counter, DWORD format, DWORD* size,
                                        DWORD* count, PDH_FMT_COUNTERVALUE_ITEM_W* out) override {
        const size_t index = reinterpret_cast<size_t>(counter);
        if (index == 0 || index > added.size()) {
            return PDH_INVALID_HANDLE;
        }
        const Items& list = items[added[index - 1]];
        // Item structs plus each name with its terminator in UTF-16 bytes: items "a" and "bc" need
        // 2 * sizeof(item) + 4 + 6 bytes.
        size_t needed = list.size() * sizeof(PDH_FMT_COUNTERVALUE_ITEM_W);
        for (const auto& item : list) {
            needed += (item.first.size() + 1) * 2;
        }
        *count = static_cast<DWORD>(list.size());
        if (out == nullptr) {
            // Size queries and reads fail under separate keys, "ArraySize" and "ArrayRead", and
            // are counted separately.
            if (auto f = Fail("ArraySize")) {
                return f;
            }
            *size = static_cast<DWORD>(needed);
            return PDH_MORE_DATA;
        }
        if (auto f = Fail("ArrayRead")) {
            return f;
        }
        // Names are packed right after the item array in the caller's buffer, which must hold at
        // least the reported size; *size is not checked here.
        auto* names = reinterpret_cast<char16_t*>(out + list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            out[i].FmtValue.CStatus = 0;
            // Any format without PDH_FMT_DOUBLE gets the value truncated into largeValue.
            if (format & PDH_FMT_DOUBLE) {
                out[i].FmtValue.doubleValue = list[i].second;
            } else {
                out[i].FmtValue.largeValue = static_cast<LONGLONG>(list[i].second);
            }
            std::memcpy(names, list[i].first.c_str(), (list[i].first.size() + 1) * 2);
            out[i].szName = names;
            names += list[i].first.size() + 1;
        }
        return ERROR_SUCCESS;
    }
    // Only a null handle fails; value is never written.
    PDH_STATUS GetFormattedCounterValue(PDH_HCOUNTER counter, DWORD,
                                        PDH_FMT_COUNTERVALUE*) override {
        return counter == nullptr ? PDH_INVALID_HANDLE : ERROR_SUCCESS;
    }
    PDH_STATUS ValidatePath(const std::u16string& path) override {
        validated.push_back(path);
        return Fail("ValidatePath");
    }
    PDH_STATUS MakeCounterPath(PDH_COUNTER_PATH_ELEMENTS_W* e, LPWSTR buffer,
                               DWORD* size) override {
        if (auto f = Fail("MakeCounterPath")) {
            return f;
        }
        // Builds "\Object(Instance)\Counter" with the parentheses always present, so
        // szInstanceName must be set.
        std::u16string path = std::u16string(u"\\") + e->szObjectName + u"(" + e->szInstanceName +
                              u")\\" + e->szCounterName;
        std::memcpy(buffer, path.c_str(), (path.size() + 1) * 2);
        *size = static_cast<DWORD>(path.size() + 1);
        return ERROR_SUCCESS;
    }
    PDH_STATUS LookupPerfNameByIndex(DWORD index, LPWSTR buffer, DWORD* size) override {
        if (auto f = Fail("LookupPerfNameByIndex")) {
            return f;
        }
        // Only these four indexes are known; at() throws std::out_of_range for any other.
        const std::map<DWORD, std::u16string> names = {{6, u"% Processor Time"},
                                                       {180, u"Working Set"},
                                                       {230, u"Process"},
                                                       {238, u"Processor"}};
        const std::u16string& name = names.at(index);
        std::memcpy(buffer, name.c_str(), (name.size() + 1) * 2);
        *size = static_cast<DWORD>(name.size() + 1);
        return ERROR_SUCCESS;
    }
    LSTATUS QueryPerformanceValue(const std::u16string&, BYTE* data, DWORD* size) override {
        // Size queries (data null) and reads use different keys and counters, "Registry" and
        // "Registry#2".
        if (auto f = Fail(data == nullptr ? "Registry" : "Registry#2")) {
            return f;
        }
        // The length 69 covers every unit of the literal including its closing NUL, so the
        // embedded NULs survive and the list ends with an empty entry.
        static const std::u16string text(
            u"1\0"
            u"1847\0"
            u"6\0% Processor Time\0"
            u"180\0Working Set\0"
            u"230\0Process\0"
            u"238\0Processor\0",
            69);
        // Bytes include c_str's terminator; both calls report the same size.
        const DWORD bytes = static_cast<DWORD>((text.size() + 1) * 2);
        if (data != nullptr) {
            std::memcpy(data, text.c_str(), bytes);
        }
        *size = bytes;
        return ERROR_SUCCESS;
    }

private:
    // Counts the call first, then looks for "op#n": with {"CollectQueryData#2": X}, calls 1 and 3
    // succeed and call 2 returns X.
    LONG Fail(const std::string& op) {
        const int n = ++calls[op];
        auto numbered = failures.find(op + "#" + std::to_string(n));
        if (numbered != failures.end()) {
            return numbered->second;
        }
        auto any = failures.find(op);
        return any != failures.end() ? any->second : ERROR_SUCCESS;
    }
};

}  // namespace ZelCommon::UserEnv::testing

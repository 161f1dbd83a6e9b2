/*
 * Wraps one PDH query through the injected PerfAPI. Init opens the query, reads the English
 * counter list, turns four English names into the machine's localised ones, builds wildcard paths
 * for all processors and all processes, adds three counters and takes a first sample. Processor
 * time is a rate, so GetCoreWiseUsage and the processor top list collect twice with a one-second
 * sleep on the injected clock between them, while the working-set list needs one collection.
 * ReadArray does the size-then-read array fetch for both readers. Failures return the Win32 or PDH
 * status, and most also set subStatus to a code for the failing step; Uninitialize, also run by
 * the destructor, releases the counters and then the query.
 */
#include "userenv/CPerfMonitor.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "userenv/UserEnvText.h"
#include "diagnostics/ETWLogging.h"

namespace ZelCommon::UserEnv {
namespace {

constexpr const char16_t* kSource = u"PerfMonitor";
// Gap between two collections of the same query. Rate counters such as % Processor Time are
// computed from the difference of two samples, so a reading needs an interval between them.
constexpr DWORD kSampleGapMs = 1000;

// std::to_string yields only ASCII digits and a minus sign, so widening each char to char16_t is
// exact: -42 gives u"-42".
std::u16string Decimal(long long n) {
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

}  // namespace

// function must be a u"" literal, since it is joined to the class prefix at compile time. The
// level test skips LogMessage and the evaluation of its arguments when the level is off, and
// do/while(0) lets the macro stand as one statement in an unbraced if/else.
#define PERF_LOG(level, function, ...)                                                             \
    do {                                                                                           \
        if (ETWLogging::IsLogLevelEnabled(level)) {                                                \
            ETWLogging::LogMessage(level, kSource, u"ZelCommon::UserEnv::CPerfMonitor::" function, \
                                   __LINE__, __VA_ARGS__);                                         \
        }                                                                                          \
    } while (0)

CPerfMonitor::CPerfMonitor(std::shared_ptr<PerfAPI> api, std::shared_ptr<Ambertide::Clock> clock)
    : api_(std::move(api)), clock_(std::move(clock)) {}

// The status of Uninitialize is dropped here; a handle whose removal failed stays set.
CPerfMonitor::~CPerfMonitor() {
    Uninitialize();
}

// Makes two calls to QueryPerformanceValue: the first, with no buffer, only reports the size in
// bytes, and the second fills a buffer of that size. Both failures set 2310 and return the call's
// status. counterText_ is replaced only on success, so an earlier list survives a failed reread.
DWORD CPerfMonitor::ReadCounterIndexFromRegistry(DWORD& subStatus) {
    DWORD size = 0;
    LSTATUS error = api_->QueryPerformanceValue(u"Counter 009", nullptr, &size);
    if (error != ERROR_SUCCESS) {
        subStatus = 2310;
        PERF_LOG(ETWLogging::LevelError, u"ReadCounterIndexFromRegistry",
                 u"GetCounterIndexFromRegistry failed Error : %ld SubError : %ld", error,
                 subStatus);
        return static_cast<DWORD>(error);
    }
    std::vector<BYTE> buffer(size, 0);
    error = api_->QueryPerformanceValue(u"Counter 009", buffer.data(), &size);
    if (error != ERROR_SUCCESS) {
        subStatus = 2310;
        PERF_LOG(ETWLogging::LevelError, u"ReadCounterIndexFromRegistry",
                 u"2 GetCounterIndexFromRegistry failed Error : %ld SubError : %ld", error,
                 subStatus);
        return static_cast<DWORD>(error);
    }
    // The second call may report fewer bytes than the first. size then holds the bytes written,
    // and the buffer is cut to it, never grown.
    buffer.resize(std::min<size_t>(size, buffer.size()));
    counterText_ = std::move(buffer);
    return ERROR_SUCCESS;
}

DWORD CPerfMonitor::GetLocalizedCounterName(const std::u16string& englishName,
                                            std::u16string& localName, DWORD& subStatus) {
    // Without a list read by ReadCounterIndexFromRegistry there is nothing to search; subStatus is
    // logged but left as it was.
    if (counterText_.empty()) {
        PERF_LOG(ETWLogging::LevelError, u"GetLocalizedCounterName",
                 u"GetLocalizedCounterName failed Error : %ld SubError : %ld", ERROR_INVALID_DATA,
                 subStatus);
        return ERROR_INVALID_DATA;
    }
    // Entries of the multi-string, each up to its NUL: index, name, index, name …
    std::vector<std::u16string> entries;
    // An odd trailing byte is dropped by the division, and an entry with no closing NUL stays in
    // current and is never added.
    const size_t units = counterText_.size() / sizeof(char16_t);
    std::u16string current;
    for (size_t i = 0; i < units; ++i) {
        char16_t c;
        // counterText_ is plain bytes with no char16_t alignment, so each unit is copied byte by
        // byte instead of being read through a cast pointer.
        std::copy_n(counterText_.data() + i * 2, 2, reinterpret_cast<BYTE*>(&c));
        if (c == 0) {
            // An empty entry ends the parse, so a double NUL stops it even if bytes follow.
            // Example: the units 2 NUL System NUL 4 NUL Memory NUL NUL give the entries 2, System,
            // 4, Memory.
            if (current.empty()) {
                break;  // the list's final NUL
            }
            entries.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Even positions hold indices and odd ones names; i + 1 < size skips a final unpaired index.
    // The first pair whose name equals englishName exactly wins, and its index is looked up for
    // the local name.
    for (size_t i = 0; i + 1 < entries.size(); i += 2) {
        if (entries[i + 1] != englishName) {
            continue;
        }
        WCHAR buffer[1024] = {};
        DWORD size = 1024;
        const PDH_STATUS status = api_->LookupPerfNameByIndex(
            static_cast<DWORD>(Messaging::UserEnv::ParseLong32(entries[i])), buffer, &size);
        if (status != ERROR_SUCCESS) {
            subStatus = 2311;
            PERF_LOG(ETWLogging::LevelError, u"GetLocalizedCounterName",
                     u"GetLocalizedCounterName PdhLookupPerfNameByIndex Failed, error %ld "
                     u"suberror %ld",
                     status, subStatus);
            return static_cast<DWORD>(status);
        }
        size_t length = 0;
        // The scan stops at the first NUL or at the smaller of the reported size and the buffer's
        // 1024 units, so it never reads past buffer even when no terminator was written.
        while (length < std::min<DWORD>(size, 1024) && buffer[length] != 0) {
            ++length;
        }
        localName.assign(buffer, length);
        return ERROR_SUCCESS;
    }
    // Finding no matching name is not an error: ERROR_SUCCESS is returned and localName is left
    // unchanged.
    return ERROR_SUCCESS;
}

DWORD CPerfMonitor::GetCounterPath(const std::u16string& object, const std::u16string& instance,
                                   const std::u16string& counter, std::u16string& path,
                                   DWORD& subStatus) {
    // PDH_COUNTER_PATH_ELEMENTS_W holds non-const pointers, so the inputs are copied into local
    // strings whose data() is writable. These strings must live until MakeCounterPath returns.
    std::u16string objectName = object, instanceName = instance, counterName = counter;
    PDH_COUNTER_PATH_ELEMENTS_W elements{};
    elements.szObjectName = objectName.data();
    elements.szInstanceName = instanceName.data();
    elements.szCounterName = counterName.data();
    WCHAR buffer[2048] = {};
    DWORD size = 2048;
    const PDH_STATUS status = api_->MakeCounterPath(&elements, buffer, &size);
    if (status != ERROR_SUCCESS) {
        subStatus = 2312;
        PERF_LOG(ETWLogging::LevelError, u"GetCounterPath",
                 u"GetCounterPath PdhMakeCounterPath Failed, error %ld suberror %ld", status,
                 subStatus);
        return static_cast<DWORD>(status);
    }
    // path is written only on success, so on failure it keeps its earlier value, such as the
    // English default a member starts with.
    path = buffer;
    return ERROR_SUCCESS;
}

// Order matters. The query must be open before counters are added, and the counter list must be
// read before the names are looked up, since GetLocalizedCounterName searches counterText_. Only
// OpenQuery and the final CollectQueryData end Init early; the lookups and path builds share
// subStatus, so a later code overwrites an earlier one.
DWORD CPerfMonitor::Init(DWORD& subStatus) {
    PDH_STATUS status = api_->OpenQuery(&query_);
    if (status != ERROR_SUCCESS) {
        PERF_LOG(ETWLogging::LevelError, u"Init", u"PdhOpenQuery failed %ld", status);
        subStatus = 2206;
        return static_cast<DWORD>(status);
    }
    ReadCounterIndexFromRegistry(subStatus);
    GetLocalizedCounterName(u"% Processor Time", processorTimeCounter_, subStatus);
    GetLocalizedCounterName(u"Working Set", workingSetCounter_, subStatus);
    GetLocalizedCounterName(u"Processor", processorObject_, subStatus);
    GetLocalizedCounterName(u"Process", processObject_, subStatus);

    // The fields are references to the members, so the loop writes each path and handle in place.
    struct CounterSetUp {
        const std::u16string& object;
        const std::u16string& counter;
        std::u16string& path;
        PDH_HCOUNTER& handle;
        const char16_t* failure;
    };
    const CounterSetUp counters[] = {
        {processorObject_, processorTimeCounter_, allProcessorsPath_, allProcessorsTime_,
         u"PdhAddCounter ALL_PROCESSOR_PROCESSORTIME failed %ld"},
        {processObject_, processorTimeCounter_, allProcessesTimePath_, allProcessesTime_,
         u"PdhAddCounter ALL_PROCESS_PROCESSORTIME Processor Time failed %ld"},
        {processObject_, workingSetCounter_, allProcessesMemoryPath_, allProcessesMemory_,
         u"PdhAddCounter ALL_PROCESS_MEMORY Working Set failed %ld"},
    };
    for (const CounterSetUp& c : counters) {
        // Instance "*" makes a wildcard path that covers every instance, so one counter yields an
        // array of values that ReadArray reads later.
        GetCounterPath(c.object, u"*", c.counter, c.path, subStatus);
        PERF_LOG(ETWLogging::LevelInformation, u"Init", u"%s", c.path.c_str());
        status = api_->AddCounter(query_, c.path, &c.handle);
        // A failed AddCounter is logged, and the loop moves on with that handle still null.
        if (status != ERROR_SUCCESS) {
            PERF_LOG(ETWLogging::LevelError, u"Init", c.failure, status);
        }
    }
    // This is the first sample of the query, which gives rate counters their baseline. Its failure
    // returns the status without setting subStatus.
    status = api_->CollectQueryData(query_);
    if (status != ERROR_SUCCESS) {
        PERF_LOG(ETWLogging::LevelError, u"Init", u"PdhCollectQueryData failed %ld", status);
        return static_cast<DWORD>(status);
    }
    return ERROR_SUCCESS;
}

DWORD CPerfMonitor::GetUsage(std::u16string& value, DWORD& subStatus) {
    // Collects twice with kSampleGapMs between, so the value covers one interval; the sleep comes
    // only before the second collection.
    for (int sample = 0; sample < 2; ++sample) {
        if (sample == 1) {
            clock_->Sleep(kSampleGapMs);
        }
        const PDH_STATUS status = api_->CollectQueryData(query_);
        if (status != ERROR_SUCCESS) {
            subStatus = 2207;
            PERF_LOG(ETWLogging::LevelError, u"GetUsage",
                     u"GetUsage::PdhCollectQueryData failed Error %ld subError %ld", status,
                     subStatus);
            return static_cast<DWORD>(status);
        }
    }
    const PDH_STATUS status =
        api_->GetFormattedCounterValue(singleCounter_, PDH_FMT_LONG, &lastValue_);
    if (status != ERROR_SUCCESS) {
        subStatus = 2208;
        PERF_LOG(ETWLogging::LevelError, u"GetUsage",
                 u"GetUsage::PdhGetFormattedCounterValue failed Error %ld subError %ld", status,
                 subStatus);
        return static_cast<DWORD>(status);
    }
    // CStatus is the counter's own status for this value. A non-zero one becomes the method's
    // result, with 2209.
    if (lastValue_.CStatus != 0) {
        subStatus = 2209;
        PERF_LOG(ETWLogging::LevelError, u"GetUsage",
                 u"GetUsage m_CpuCounterValue.CStatus invalid %ld subError %ld", lastValue_.CStatus,
                 subStatus);
        return lastValue_.CStatus;
    }
    value = Decimal(lastValue_.longValue);
    return ERROR_SUCCESS;
}

// The first call passes no buffer and must answer PDH_MORE_DATA with the size in bytes and the
// item count. Any other status, ERROR_SUCCESS included, is treated as a failure with 2208.
DWORD CPerfMonitor::ReadArray(PDH_HCOUNTER counter, DWORD format, const ArrayTexts& texts,
                              std::unique_ptr<BYTE[]>& buffer, DWORD& count, DWORD& subStatus) {
    DWORD size = 0;
    count = 0;
    PDH_STATUS status = api_->GetFormattedCounterArray(counter, format, &size, &count, nullptr);
    if (status != PDH_MORE_DATA) {
        subStatus = 2208;
        PERF_LOG(ETWLogging::LevelError, u"ReadArray", texts.sizeFailed, status, subStatus);
        return static_cast<DWORD>(status);
    }
    // At least one byte is allocated, so a zero size still gives a non-null buffer. nothrow new
    // turns an allocation failure into ERROR_OUTOFMEMORY with 2300, reported on stdout rather than
    // in the log.
    buffer.reset(new (std::nothrow) BYTE[std::max<DWORD>(size, 1)]);
    if (!buffer) {
        std::printf("%s", texts.noMemory);
        subStatus = 2300;
        return ERROR_OUTOFMEMORY;
    }
    // The buffer goes back to the caller because the items' szName pointers point into it, so it
    // must outlive every use of the items.
    status = api_->GetFormattedCounterArray(
        counter, format, &size, &count,
        reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.get()));
    if (status != ERROR_SUCCESS) {
        subStatus = 2208;
        PERF_LOG(ETWLogging::LevelError, u"ReadArray", texts.readFailed, status, subStatus);
        return static_cast<DWORD>(status);
    }
    return ERROR_SUCCESS;
}

// perProcessor is appended to, not cleared, and total is set only when a _Total instance appears.
DWORD CPerfMonitor::GetCoreWiseUsage(std::vector<std::u16string>& perProcessor, LONGLONG& total,
                                     DWORD& subStatus) {
    // Checks the wildcard path built in Init before sampling; a failure returns its status with
    // 2313.
    PDH_STATUS status = api_->ValidatePath(allProcessorsPath_);
    if (status != ERROR_SUCCESS) {
        PERF_LOG(ETWLogging::LevelError, u"GetCoreWiseUsage",
                 u"PdhValidatePath failed for %s error %ld", allProcessorsPath_.c_str(), status);
        subStatus = 2313;
        return static_cast<DWORD>(status);
    }
    status = api_->CollectQueryData(query_);
    if (status != ERROR_SUCCESS) {
        subStatus = 2207;
        PERF_LOG(ETWLogging::LevelError, u"GetCoreWiseUsage",
                 u" GetCoreWiseUsage collectquery failed %ld", status);
        return static_cast<DWORD>(status);
    }
    clock_->Sleep(kSampleGapMs);
    status = api_->CollectQueryData(query_);
    if (status != ERROR_SUCCESS) {
        subStatus = 2207;
        PERF_LOG(ETWLogging::LevelError, u"GetCoreWiseUsage",
                 u"GetUsage::PdhCollectQueryData failed Error %ld subError %ld", status, subStatus);
        return static_cast<DWORD>(status);
    }
    std::unique_ptr<BYTE[]> buffer;
    DWORD count = 0;
    const DWORD read =
        ReadArray(allProcessorsTime_, PDH_FMT_LARGE,
                  {u"PdhGetFormattedCounterArray failed with %ld suberror %ld",
                   "memory alloc for PdhGetFormattedCounterArray failed.\n",
                   u"Second PdhGetFormattedCounterArray failed with %ld suberror %ld"},
                  buffer, count, subStatus);
    if (read != ERROR_SUCCESS) {
        return read;
    }
    const auto* items = reinterpret_cast<const PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.get());
    // Per-processor values keep the array's order, each being the processor time as a whole number
    // from PDH_FMT_LARGE.
    for (DWORD i = 0; i < count; ++i) {
        if (std::u16string_view(items[i].szName) == u"_Total") {
            total = items[i].FmtValue.largeValue;
        } else {
            perProcessor.push_back(Decimal(items[i].FmtValue.largeValue));
        }
    }
    return ERROR_SUCCESS;
}

DWORD CPerfMonitor::TopProcesses(bool byProcessor, INT32 length,
                                 const std::vector<std::u16string>& exclude,
                                 std::vector<std::u16string>& names, DWORD& subStatus) {
    // names is emptied first, so every failure leaves it empty.
    names.clear();
    const std::u16string& path = byProcessor ? allProcessesTimePath_ : allProcessesMemoryPath_;
    PDH_STATUS status = api_->ValidatePath(path);
    if (status != ERROR_SUCCESS) {
        PERF_LOG(ETWLogging::LevelError, u"GetTopProcesses",
                 byProcessor ? u"PdhValidatePath failed for %s error %ld"
                             : u"PdhValidatePath failed for  %s error %ld",
                 path.c_str(), status);
        subStatus = 2313;
        return static_cast<DWORD>(status);
    }
    status = api_->CollectQueryData(query_);
    if (status != ERROR_SUCCESS) {
        subStatus = 2207;
        PERF_LOG(ETWLogging::LevelError, u"GetTopProcesses",
                 byProcessor ? u" GetTopCPUUseProcesses collectquery failed %ld"
                             : u" GetTopMemUseProcesses collectquery failed %ld",
                 status);
        return static_cast<DWORD>(status);
    }
    // Working Set is an instantaneous value, so one collection is enough; processor time is a rate
    // and needs the second sample.
    if (byProcessor) {
        clock_->Sleep(kSampleGapMs);
        status = api_->CollectQueryData(query_);
        if (status != ERROR_SUCCESS) {
            subStatus = 2207;
            PERF_LOG(ETWLogging::LevelError, u"GetTopProcesses",
                     u" Second GetTopCPUUseProcesses collectquery failed %ld", status);
            return static_cast<DWORD>(status);
        }
    }
    const ArrayTexts texts =
        byProcessor
            ? ArrayTexts{u"GetTopCPUUseProcesses PdhGetFormattedCounterArray failed with %ld "
                         u"suberror %ld",
                         "GetTopCPUUseProcesses memory for PdhGetFormattedCounterArray failed.\n",
                         u"GetTopCPUUseProcesses Second PdhGetFormattedCounterArray failed with "
                         u"%ld suberror %ld"}
            : ArrayTexts{u"GetTopMemUseProcesses PdhGetFormattedCounterArray failed with %ld "
                         u"suberror %ld",
                         "GetTopMemUseProcesses memory alloc for PdhGetFormattedCounterArray "
                         "failed.\n",
                         u"GetTopMemUseProcesses Second PdhGetFormattedCounterArray failed with "
                         u"%ld suberror %ld"};
    std::unique_ptr<BYTE[]> buffer;
    DWORD count = 0;
    const DWORD read =
        ReadArray(byProcessor ? allProcessesTime_ : allProcessesMemory_,
                  byProcessor ? PDH_FMT_DOUBLE : PDH_FMT_LARGE, texts, buffer, count, subStatus);
    if (read != ERROR_SUCCESS) {
        return read;
    }
    const auto* items = reinterpret_cast<const PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.get());
    std::vector<ProcessCounterEntry> entries;
    for (DWORD i = 0; i < count; ++i) {
        const std::u16string name = items[i].szName;
        // _Total and each name in exclude, compared exactly and case-sensitively, are left out
        // before sorting.
        if (name == u"_Total" || std::find(exclude.begin(), exclude.end(), name) != exclude.end()) {
            continue;
        }
        ProcessCounterEntry entry{.name = name};
        if (byProcessor) {
            entry.processorValue = items[i].FmtValue.doubleValue;
        } else {
            entry.workingSet = items[i].FmtValue.largeValue;
        }
        entries.push_back(std::move(entry));
    }
    // Equal values keep the array's order, so a report repeats.
    std::stable_sort(entries.begin(), entries.end(),
                     [byProcessor](const ProcessCounterEntry& a, const ProcessCounterEntry& b) {
                         // Sorts in descending order of the field the list is about; the other
                         // field stays 0.
                         return byProcessor ? a.processorValue > b.processorValue
                                            : a.workingSet > b.workingSet;
                     });
    // Takes at most length names, so a length of 0 or below gives an empty list. Example: length 2
    // with values a=5, b=9, c=9 in that order gives b, c.
    for (INT32 i = 0; i < length && static_cast<size_t>(i) < entries.size(); ++i) {
        names.push_back(entries[static_cast<size_t>(i)].name);
    }
    return ERROR_SUCCESS;
}

// Both public top lists enter TopProcesses, where the bool picks the counter, path, value format
// and log texts.
DWORD CPerfMonitor::GetTopMemUseProcesses(INT32 length, const std::vector<std::u16string>& exclude,
                                          std::vector<std::u16string>& names, DWORD& subStatus) {
    return TopProcesses(false, length, exclude, names, subStatus);
}

DWORD CPerfMonitor::GetTopCPUUseProcesses(INT32 length, const std::vector<std::u16string>& exclude,
                                          std::vector<std::u16string>& names, DWORD& subStatus) {
    return TopProcesses(true, length, exclude, names, subStatus);
}

// Counters are removed before the query is closed. A failed removal returns at once, leaving that
// handle, the later ones and the query set. Handles already removed are nulled, so a second call
// carries on from the one that failed.
DWORD CPerfMonitor::Uninitialize() {
    for (PDH_HCOUNTER* counter :
         {&singleCounter_, &allProcessorsTime_, &allProcessesTime_, &allProcessesMemory_}) {
        if (*counter != nullptr) {
            const PDH_STATUS status = api_->RemoveCounter(*counter);
            if (status != ERROR_SUCCESS) {
                return static_cast<DWORD>(status);
            }
            *counter = nullptr;
        }
    }
    if (query_ != nullptr) {
        const PDH_STATUS status = api_->CloseQuery(query_);
        if (status != ERROR_SUCCESS) {
            return static_cast<DWORD>(status);
        }
        query_ = nullptr;
    }
    lastValue_ = {};
    return ERROR_SUCCESS;
}

}  // namespace ZelCommon::UserEnv

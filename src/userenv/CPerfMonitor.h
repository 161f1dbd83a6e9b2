// Processor load and memory use from the performance counters: per-processor and total
// processor time, and the processes with the most processor time and the largest working set.
// Counter paths are built from the localised names of the English counters (the registry's
// "Counter 009"), so the monitor works whatever the machine's display language. One monitor
// serves one report; the sampling sleeps go through the clock it is given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>
#include <pdh.h>

#include "userenv/PerfAPI.h"
#include "foundation/time/Clock.h"

namespace ZelCommon::UserEnv {

// Working record of the two top lists.
struct ProcessCounterEntry {
    std::u16string name;
    double processorValue = 0;
    LONGLONG workingSet = 0;
};

class CPerfMonitor {
public:
    CPerfMonitor(std::shared_ptr<PerfAPI> api = MakePerfAPI(),
                 std::shared_ptr<Ambertide::Clock> clock = Ambertide::SystemClock());
    virtual ~CPerfMonitor();
    CPerfMonitor(const CPerfMonitor&) = delete;
    CPerfMonitor& operator=(const CPerfMonitor&) = delete;

    virtual DWORD Init(DWORD& subStatus);
    // Reads a single-value counter that Init never adds: it ends with PDH_INVALID_HANDLE and
    // 2208. Nothing calls it.
    virtual DWORD GetUsage(std::u16string& value, DWORD& subStatus);
    virtual DWORD GetCoreWiseUsage(std::vector<std::u16string>& perProcessor, LONGLONG& total,
                                   DWORD& subStatus);
    virtual DWORD GetTopMemUseProcesses(INT32 length, const std::vector<std::u16string>& exclude,
                                        std::vector<std::u16string>& names, DWORD& subStatus);
    virtual DWORD GetTopCPUUseProcesses(INT32 length, const std::vector<std::u16string>& exclude,
                                        std::vector<std::u16string>& names, DWORD& subStatus);
    virtual DWORD Uninitialize();

    // Internal steps, exposed for tests.
    DWORD ReadCounterIndexFromRegistry(DWORD& subStatus);
    DWORD GetLocalizedCounterName(const std::u16string& englishName, std::u16string& localName,
                                  DWORD& subStatus);
    DWORD GetCounterPath(const std::u16string& object, const std::u16string& instance,
                         const std::u16string& counter, std::u16string& path, DWORD& subStatus);

    const std::u16string& ProcessorTimePath() const { return allProcessorsPath_; }
    const std::u16string& ProcessTimePath() const { return allProcessesTimePath_; }
    const std::u16string& WorkingSetPath() const { return allProcessesMemoryPath_; }

private:
    // The value array of a wildcard counter: size query, allocation, read. Texts for the log
    // lines of each failure.
    struct ArrayTexts {
        const char16_t* sizeFailed;
        const char* noMemory;
        const char16_t* readFailed;
    };
    DWORD ReadArray(PDH_HCOUNTER counter, DWORD format, const ArrayTexts& texts,
                    std::unique_ptr<BYTE[]>& buffer, DWORD& count, DWORD& subStatus);
    DWORD TopProcesses(bool byProcessor, INT32 length, const std::vector<std::u16string>& exclude,
                       std::vector<std::u16string>& names, DWORD& subStatus);

    std::shared_ptr<PerfAPI> api_;
    std::shared_ptr<Ambertide::Clock> clock_;

    PDH_HQUERY query_ = nullptr;
    PDH_HCOUNTER singleCounter_ = nullptr;
    PDH_HCOUNTER allProcessesTime_ = nullptr;
    PDH_HCOUNTER allProcessorsTime_ = nullptr;
    PDH_HCOUNTER allProcessesMemory_ = nullptr;
    PDH_FMT_COUNTERVALUE lastValue_{};
    std::u16string processorObject_;
    std::u16string processObject_;
    std::u16string workingSetCounter_;
    std::u16string processorTimeCounter_;
    std::vector<BYTE> counterText_;
    std::u16string allProcessorsPath_ = u"\\Processor(*)\\% Processor Time";
    std::u16string allProcessesTimePath_ = u"\\Process(*)\\% Processor Time";
    std::u16string allProcessesMemoryPath_ = u"\\Process(*)\\Working Set";
};

}  // namespace ZelCommon::UserEnv

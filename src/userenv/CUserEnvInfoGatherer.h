// The user-environment report: reads the attribute mask and the process exclusion filter from
// policy, gathers what the mask asks for (processor load, busiest processes, applications with
// windows, memory, drives, graphics memory, product dates, screen state, local time) and writes
// it as one JSON object. One gatherer serves one report: Reset, GatherUserEnvInfo, and on 0
// GetUserEnvInfoJson. COM must be initialised on the calling thread.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "helpers/CWinUserProcessWalker.h"
#include "userenv/CPerfMonitor.h"
#include "userenv/Memory.h"
#include "platformclient/MarlClientAPI.h"
#include "helpers/usermode/CUserModeDetection.h"

namespace Messaging::UserEnv {

enum AttributeBits : INT32 {
    eBIT_AVAILABLEMEM_INMB = 0x1,
    eBIT_FULL_SCREEN = 0x4,
    eBIT_GRAPHICMEM_INMB = 0x8,
    eBIT_LOCK_SCREEN = 0x10,
    eBIT_SCREEN_SAVER = 0x20,
    eBIT_TOTALCPU_USAGE = 0x40,
    eBIT_TOTALMEM_INMB = 0x80,
    eBIT_ACTIVE_PROCESS = 0x100,
    eBIT_EULA_ACCEPT_DATE = 0x200,
    eBIT_EXPIRY_DATE = 0x400,
    eBIT_INSTALLED_DATE = 0x800,
    eBIT_COREWISE_USAGE = 0x1000,
    eBIT_TOPCPU_USAGEPROC = 0x2000,
    eBIT_TOPMEM_USAGEPROC = 0x4000,
    eBIT_RUNNING_PROCESS = 0x8000,
    eBIT_PARTITIONWISE_MEMORY = 0x10000,
};

// Makes the objects a report uses and tells its time; tests replace it.
class UserEnvObjects {
public:
    virtual ~UserEnvObjects() = default;
    virtual std::shared_ptr<ZelCommon::UserEnv::CPerfMonitor> CreatePerfMonitor();
    virtual std::shared_ptr<ZelCommon::CWinUserProcessWalker> CreateProcessWalker();
    virtual std::shared_ptr<Messaging::CUserModeDetection> CreateUserModeDetection();
    // Seconds since 1970.
    virtual std::time_t CurrentTime();
};

class CUserEnvInfoGatherer {
public:
    explicit CUserEnvInfoGatherer(
        std::shared_ptr<UserEnvObjects> objects = std::make_shared<UserEnvObjects>());
    virtual ~CUserEnvInfoGatherer();

    virtual DWORD GetPolicyInfo(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                                DWORD& subStatus);
    virtual DWORD QueryPolicyItem(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                                  const std::u16string& item, std::u16string& value,
                                  DWORD& subStatus, std::u16string& marlError);

    // GatherUserEnvInfo's result when the policy turns the report off (a mask of 0).
    static constexpr DWORD kReportOff = ERROR_INTERNAL_ERROR;  // 1359

    // 0, kReportOff, or the policy read's failure; gathering failures only set the
    // sub-status (the last failing step's code) and leave their members out.
    DWORD GatherUserEnvInfo(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                            const std::u16string& applicationId, DWORD& subStatus);
    DWORD GetUserEnvInfoJson(std::u16string& json) const;

    DWORD GatherCPUUsageInfo(const std::shared_ptr<ZelCommon::UserEnv::CPerfMonitor>& monitor,
                             DWORD& subStatus);
    DWORD GatherProcessInfo(const std::shared_ptr<ZelCommon::CWinUserProcessWalker>& walker,
                            DWORD& subStatus);
    DWORD GatherMemoryInfo(DWORD& subStatus);
    DWORD GatherSubscriptionInfo(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                                 const std::u16string& applicationId, DWORD& subStatus);
    DWORD GatherUserModeInfo(const std::shared_ptr<Messaging::CUserModeDetection>& detection,
                             DWORD& subStatus);
    void Reset();

    INT32 Mask() const { return mask_; }
    const std::vector<std::u16string>& ExcludedProcesses() const { return exclude_; }

private:
    DWORD GatherCPUUsageSteps(ZelCommon::UserEnv::CPerfMonitor& monitor, DWORD& subStatus);
    bool Has(INT32 bit) const { return (mask_ & bit) != 0; }

    std::shared_ptr<UserEnvObjects> objects_;
    INT32 mask_ = 0;
    std::vector<std::u16string> exclude_;
    std::vector<std::u16string> coreUsage_;
    std::u16string totalCpu_;
    INT32 topLength_ = 5;
    std::vector<std::u16string> topCpu_;
    std::vector<std::u16string> topMemory_;
    std::u16string activeProcess_;
    std::map<std::u16string, INT32> windowCounts_;
    std::u16string totalRam_, availableRam_, graphicsMemory_;
    ZelCommon::UserEnv::Memory drives_;
    std::u16string installedDate_, eulaDate_, expiryDate_, lockScreen_, fullScreen_, screenSaver_,
        clientDateTime_;
};

// The "genappevent" document that carries a report to the service platform:
// {"event":{"ApplicationID":<messaging application id>,"EventType":"genappevent",
//  "event_data":{"UserEnv":"<the report as one string>"}}}
std::u16string BuildUserEnvEvent(const std::u16string& reportJson);

}  // namespace Messaging::UserEnv

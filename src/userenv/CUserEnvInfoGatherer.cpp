/*
 * Builds one user-environment report from policy and system probes. GatherUserEnvInfo clears
 * earlier results, reads the attribute mask and exclusion filter through the Marl client, then
 * runs each gathering step in a fixed order. Each step checks its own mask bits and fills only the
 * members those bits ask for. Gathering steps record failures in the shared sub-status and in logs
 * but never stop the run. GetUserEnvInfoJson then writes every non-empty member, and
 * BuildUserEnvEvent wraps that text in the event document.
 */
#include "userenv/CUserEnvInfoGatherer.h"

#include <exception>
#include <mutex>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/names/ZelConstants.h"
#include "userenv/UserEnvText.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueBstr.h"
#include "messaging/MessagingStatus.h"
#include "messaging/json/JSONFormatter.h"

namespace Messaging::UserEnv {
namespace {

using Ambertide::com::UniqueBstr;

// Source name, error id and severity carried by every report that GATHERER_REPORT raises.
constexpr const char16_t* kSource = u"UserEnvInfoGatherer";
constexpr const char16_t* kErrorId = u"12000009";
constexpr const char16_t* kSeverity = u"Error";
// Adjacent string literals concatenate, so GATHERER_FUNCTION(u"Reset") yields the single literal
// u"Messaging::UserEnv::CUserEnvInfoGatherer::Reset"; the argument must itself be a u"" literal.
#define GATHERER_FUNCTION(name) u"Messaging::UserEnv::CUserEnvInfoGatherer::" name

// The level check runs before any argument is formatted, and the do/while(0) wrapper lets the
// macro stand as one statement, for example as an unbraced if branch.
#define GATHERER_LOG(level, function, ...)                                                \
    do {                                                                                  \
        if (ETWLogging::IsLogLevelEnabled(level)) {                                       \
            ETWLogging::LogMessage(level, kSource, GATHERER_FUNCTION(function), __LINE__, \
                                   __VA_ARGS__);                                          \
        }                                                                                 \
    } while (0)

// Raises an exception record rather than a plain trace, with the fixed error id and severity and
// the caller's line.
#define GATHERER_REPORT(function, ...) \
    LogException(kSource, GATHERER_FUNCTION(function), __LINE__, kErrorId, kSeverity, __VA_ARGS__)

// to_string produces only ASCII digits and a minus sign, so widening each char into a char16_t is
// exact; -42 becomes u"-42".
std::u16string Decimal(long long n) {
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

// Same widening as Decimal, for values that carry no sign, such as megabyte counts.
std::u16string Unsigned(unsigned long long n) {
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

// "%Y%m%d %H:%M:%S" of the local time.
std::u16string LocalTimeText(std::time_t now) {
    // std::localtime returns a pointer to one shared static tm, so the lock keeps concurrent
    // callers of this function from overwriting each other's result before strftime reads it.
    static std::mutex lock;  // std::localtime shares one result
    std::lock_guard<std::mutex> hold(lock);
    const std::tm* local = std::localtime(&now);
    char text[32] = {};
    // The format gives 17 characters for a four-digit year, which fits the 32-byte buffer; a null
    // tm or a strftime result of 0 gives an empty string, so GetUserEnvInfoJson leaves
    // ClientDateTime out.
    if (local == nullptr || std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", local) == 0) {
        return u"";
    }
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

// Each call makes a fresh object, and GatherUserEnvInfo holds it only for the step that uses it.
std::shared_ptr<ZelCommon::UserEnv::CPerfMonitor> UserEnvObjects::CreatePerfMonitor() {
    return std::make_shared<ZelCommon::UserEnv::CPerfMonitor>();
}

std::shared_ptr<ZelCommon::CWinUserProcessWalker> UserEnvObjects::CreateProcessWalker() {
    return std::make_shared<ZelCommon::CWinUserProcessWalker>();
}

std::shared_ptr<Messaging::CUserModeDetection> UserEnvObjects::CreateUserModeDetection() {
    return std::make_shared<Messaging::CUserModeDetection>();
}

// Virtual through UserEnvObjects, so a replacement can fix the time stamped on a report.
std::time_t UserEnvObjects::CurrentTime() {
    return std::time(nullptr);
}

// GatherUserEnvInfo calls through objects_ without a check, so the pointer passed here must not be
// null.
CUserEnvInfoGatherer::CUserEnvInfoGatherer(std::shared_ptr<UserEnvObjects> objects)
    : objects_(std::move(objects)) {}

CUserEnvInfoGatherer::~CUserEnvInfoGatherer() = default;

// Clears every gathered member and restores the top-process count to 5, so a reused gatherer
// reports nothing stale; mask_ and exclude_ are left alone, because GetPolicyInfo overwrites the
// mask and appends to the filter.
void CUserEnvInfoGatherer::Reset() {
    coreUsage_.clear();
    totalCpu_.clear();
    topLength_ = 5;
    topCpu_.clear();
    topMemory_.clear();
    activeProcess_.clear();
    windowCounts_.clear();
    totalRam_.clear();
    availableRam_.clear();
    graphicsMemory_.clear();
    // Only the drive list is cleared, because GetDriveInfo appends to it.
    drives_.drives.clear();
    for (std::u16string* text : {&installedDate_, &eulaDate_, &expiryDate_, &lockScreen_,
                                 &fullScreen_, &screenSaver_, &clientDateTime_}) {
        text->clear();
    }
}

// Sets value and returns 0 after a successful read. Otherwise it sets the Marl-failure sub-status,
// copies the client's last error text, and returns hr reinterpreted as a DWORD.
DWORD CUserEnvInfoGatherer::QueryPolicyItem(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                                            const std::u16string& item, std::u16string& value,
                                            DWORD& subStatus, std::u16string& marlError) {
    if (!client) {
        GATHERER_LOG(ETWLogging::LevelError, u"QueryPolicyItem", u"Marl pMarlClient is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    // For item u"UserEnvInfo_AttributesMask" the path is
    // u"policy_general_settings.UserEnvInfo_AttributesMask", read for the messaging application
    // id.
    const std::u16string key = u"policy_general_settings." + item;
    GATHERER_LOG(ETWLogging::LevelInformation, u"QueryPolicyItem", u"Querying policy %s",
                 item.c_str());
    UniqueBstr app = UniqueBstr::FromText(Constants::kMessagingApplicationId);
    UniqueBstr path = UniqueBstr::FromText(key);
    UniqueBstr result;
    const HRESULT hr = client->GetPolicyItem(app.Get(), path.Get(), result.Out());
    // hr >= 0 is the SUCCEEDED test; value is filled only when a string came back as well.
    if (hr >= 0 && !result.IsNull()) {
        value = result.ToText();
        return ERROR_SUCCESS;
    }
    subStatus = Messaging::kStatusPolicyMarlFailed;
    marlError = client->GetLastErrorText();
    return static_cast<DWORD>(hr);
}

// Reads the mask first and the exclusion filter second, and a failure of either returns that
// read's code at once. A failed filter read therefore leaves the new mask in place but adds no
// filter entries.
DWORD CUserEnvInfoGatherer::GetPolicyInfo(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                                          DWORD& subStatus) {
    std::u16string value, marlError;
    const std::u16string maskItem = u"UserEnvInfo_AttributesMask";
    DWORD result = QueryPolicyItem(client, maskItem, value, subStatus, marlError);
    if (result != ERROR_SUCCESS) {
        GATHERER_REPORT(u"GetPolicyInfo",
                        u"QueryPolicyItem Failed for %s  error %ld suberror %ld marlerror %s",
                        maskItem.c_str(), result, subStatus, marlError.c_str());
        return result;
    }
    // The mask's AttributeBits decide which members each later step fills; Has tests one bit
    // against it.
    mask_ = ParseLong32(value);
    GATHERER_LOG(ETWLogging::LevelInformation, u"GetPolicyInfo", u"USERENVPOLICY retrived %ld",
                 mask_);
    const std::u16string filterItem = u"UserEnvInfo_ProcessExcludeFilter";
    value.clear();
    result = QueryPolicyItem(client, filterItem, value, subStatus, marlError);
    if (result != ERROR_SUCCESS) {
        GATHERER_REPORT(u"GetPolicyInfo",
                        u"QueryPolicyItem Failed for %s error %ld suberror %ld marlerror %s",
                        filterItem.c_str(), result, subStatus, marlError.c_str());
        return result;
    }
    GATHERER_LOG(ETWLogging::LevelInformation, u"GetPolicyInfo", u"PROCESSFILTERPOLICY retrived %s",
                 value.c_str());
    // Each comma-separated piece from Tokenize is appended, so a filter of u"a.exe,b.exe" adds two
    // entries to whatever exclude_ already holds.
    for (std::u16string& piece : Tokenize(value, u",")) {
        exclude_.push_back(std::move(piece));
    }
    return ERROR_SUCCESS;
}

// Only policy problems end the run: a failed read returns its code, and a zero mask returns
// kReportOff before any probe runs. The later steps' return codes are ignored, and only their
// writes to subStatus remain.
DWORD CUserEnvInfoGatherer::GatherUserEnvInfo(const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                                              const std::u16string& applicationId,
                                              DWORD& subStatus) {
    Reset();
    const DWORD policy = GetPolicyInfo(client, subStatus);
    if (policy != ERROR_SUCCESS) {
        return policy;
    }
    if (mask_ == 0) {
        GATHERER_LOG(ETWLogging::LevelInformation, u"GatherUserEnvInfo",
                     u"UserEnvPolicy disabled. Not sending the UserEnvInfo to Marl");
        return kReportOff;
    }
    {
        // Each probe object lives in its own block, so it is released as soon as its step finishes
        // rather than at the end of the run.
        auto monitor = objects_->CreatePerfMonitor();
        GatherCPUUsageInfo(monitor, subStatus);
    }
    {
        auto walker = objects_->CreateProcessWalker();
        GatherProcessInfo(walker, subStatus);
    }
    // The memory and subscription steps need no factory object; the subscription step reuses the
    // policy client.
    GatherMemoryInfo(subStatus);
    GatherSubscriptionInfo(client, applicationId, subStatus);
    {
        auto detection = objects_->CreateUserModeDetection();
        GatherUserModeInfo(detection, subStatus);
    }
    // The local time is taken after all probes and stamped whether or not they succeeded.
    clientDateTime_ = LocalTimeText(objects_->CurrentTime());
    return ERROR_SUCCESS;
}

// Turns any exception from the performance monitor into a logged report and ERROR_INTERNAL_ERROR,
// so it cannot escape GatherUserEnvInfo; a null monitor returns ERROR_INVALID_PARAMETER with only
// a trace.
DWORD CUserEnvInfoGatherer::GatherCPUUsageInfo(
    const std::shared_ptr<ZelCommon::UserEnv::CPerfMonitor>& monitor, DWORD& subStatus) {
    if (!monitor) {
        GATHERER_LOG(ETWLogging::LevelError, u"GatherCPUUsageInfo", u"Performance monitor is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    try {
        return GatherCPUUsageSteps(*monitor, subStatus);
    } catch (const std::exception& e) {
        // %hs formats the narrow what() text inside the wide message.
        GATHERER_REPORT(u"GatherCPUUsageInfo",
                        u"Exception occurred while using CUserEnvInfoGatherer::perfmonitor %hs",
                        e.what());
    } catch (...) {
        GATHERER_REPORT(u"GatherCPUUsageInfo",
                        u"Exception occurred while using CUserEnvInfoGatherer::perfmonitor");
    }
    return ERROR_INTERNAL_ERROR;
}

// Init must succeed before any query, and its failure drops every CPU attribute. The returned code
// comes from the last call made, so with the top-memory bit set it reflects that query.
DWORD CUserEnvInfoGatherer::GatherCPUUsageSteps(ZelCommon::UserEnv::CPerfMonitor& monitor,
                                                DWORD& subStatus) {
    DWORD result = monitor.Init(subStatus);
    if (result != ERROR_SUCCESS) {
        GATHERER_REPORT(u"GatherCPUUsageInfo",
                        u"Failed to Gather CPUUsageInfo error %ld suberror %ld", result, subStatus);
        return result;
    }
    std::vector<std::u16string> perProcessor;
    LONGLONG total = 0;
    // One call supplies both the per-core list and the total, and it runs even when neither bit is
    // set. Its result decides both attributes, so one failure drops both.
    result = monitor.GetCoreWiseUsage(perProcessor, total, subStatus);
    if (Has(eBIT_COREWISE_USAGE)) {
        if (result != ERROR_SUCCESS) {
            GATHERER_REPORT(u"GatherCPUUsageInfo",
                            u"Failed to gather eBIT_COREWISE_USAGE error %ld suberror %ld", result,
                            subStatus);
        } else {
            coreUsage_ = perProcessor;
        }
    }
    if (Has(eBIT_TOTALCPU_USAGE)) {
        if (result != ERROR_SUCCESS) {
            GATHERER_REPORT(u"GatherCPUUsageInfo",
                            u"Failed to gather eBIT_TOTALCPU_USAGE error %ld suberror %ld", result,
                            subStatus);
        } else {
            // The LONGLONG total is stored as decimal text, so 37 becomes u"37".
            totalCpu_ = Decimal(total);
        }
    }
    if (Has(eBIT_TOPCPU_USAGEPROC)) {
        // topLength_ (5 after Reset) and the exclusion filter are handed to the monitor, which
        // writes straight into the member. Unlike the other failures here, this one is only traced
        // at error level, not reported.
        result = monitor.GetTopCPUUseProcesses(topLength_, exclude_, topCpu_, subStatus);
        if (result != ERROR_SUCCESS) {
            GATHERER_LOG(ETWLogging::LevelError, u"GatherCPUUsageInfo",
                         u"Failed to gather eBIT_TOPCPU_USAGEPROC error %ld suberror %ld", result,
                         subStatus);
        }
    }
    if (Has(eBIT_TOPMEM_USAGEPROC)) {
        result = monitor.GetTopMemUseProcesses(topLength_, exclude_, topMemory_, subStatus);
        if (result != ERROR_SUCCESS) {
            GATHERER_REPORT(u"GatherCPUUsageInfo",
                            u"Failed to gather eBIT_TOPMEM_USAGEPROC error %ld suberror %ld",
                            result, subStatus);
        }
    }
    return result;
}

// A single walker call serves both process attributes, so its failure leaves both out and returns
// at once.
DWORD CUserEnvInfoGatherer::GatherProcessInfo(
    const std::shared_ptr<ZelCommon::CWinUserProcessWalker>& walker, DWORD& subStatus) {
    if (!walker) {
        GATHERER_LOG(ETWLogging::LevelError, u"GatherProcessInfo",
                     u"GatherProcessInfo process walker is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string active;
    ZelCommon::CWinUserProcessWalker::WindowCounts counts;
    const DWORD result = walker->GetActiveUIProcesses(active, counts, subStatus);
    if (result != ERROR_SUCCESS) {
        GATHERER_REPORT(u"GatherProcessInfo",
                        u"Failed to gather eBIT_ACTIVE_PROCESS|eBIT_RUNNING_PROCESS . error %ld "
                        u"suberror %ld",
                        result, subStatus);
        return result;
    }
    if (Has(eBIT_ACTIVE_PROCESS)) {
        // Names pass through EscapeText before they are stored. In windowCounts_ the escaped name
        // is the key, so two names that escape to the same text keep only the later count.
        activeProcess_ = EscapeText(active);
    }
    if (Has(eBIT_RUNNING_PROCESS)) {
        for (const auto& [name, count] : counts) {
            windowCounts_[EscapeText(name)] = count;
        }
    }
    return ERROR_SUCCESS;
}

// Runs up to four independent reads; each failure is reported, and the other reads still run.
// result keeps the code of the last read that ran, so a later success replaces an earlier
// failure's code.
DWORD CUserEnvInfoGatherer::GatherMemoryInfo(DWORD& subStatus) {
    DWORD result = ERROR_SUCCESS;
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx requires dwLength to hold the structure size before the call.
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) {
        subStatus = 2304;
        result = ::GetLastError();
        GATHERER_REPORT(u"GatherMemoryInfo",
                        u"Failed to gather eBIT_TOTALMEM_INMB|eBIT_AVAILABLEMEM_INMB . error %ld "
                        u"suberror %ld",
                        result, subStatus);
    } else {
        // Whole megabytes, rounded down, then narrowed to 32 bits: 17179869184 bytes of physical
        // memory divided by 1048576 gives 16384.
        constexpr ULONGLONG kMegabyte = 1048576;
        if (Has(eBIT_TOTALMEM_INMB)) {
            totalRam_ = Unsigned(static_cast<UINT32>(status.ullTotalPhys / kMegabyte));
        }
        if (Has(eBIT_AVAILABLEMEM_INMB)) {
            availableRam_ = Unsigned(static_cast<UINT32>(status.ullAvailPhys / kMegabyte));
        }
    }
    if (Has(eBIT_GRAPHICMEM_INMB)) {
        UINT32 megabytes = 0;
        const HRESULT hr = ZelCommon::UserEnv::GetGraphicsMemory(megabytes, subStatus);
        // The HRESULT is kept as a DWORD, so S_OK gives 0.
        result = static_cast<DWORD>(hr);
        if (FAILED(hr)) {
            GATHERER_REPORT(u"GatherMemoryInfo",
                            u"Failed to gather eBIT_GRAPHICMEM_INMB . error %ld suberror %ld", hr,
                            subStatus);
        } else {
            graphicsMemory_ = Unsigned(megabytes);
        }
    }
    if (Has(eBIT_PARTITIONWISE_MEMORY)) {
        // GetDriveInfo appends to drives_.drives, which Reset emptied at the start of the run.
        result = drives_.GetDriveInfo(subStatus);
        if (result != ERROR_SUCCESS) {
            GATHERER_REPORT(u"GatherMemoryInfo",
                            u"Failed to gather eBIT_PARTITIONWISE_MEMORY . error %ld suberror %ld",
                            result, subStatus);
        }
    }
    return result;
}

// Reads the application context text for applicationId and copies the product dates the mask asks
// for from its JSON members.
DWORD CUserEnvInfoGatherer::GatherSubscriptionInfo(
    const std::shared_ptr<Ostrand::MarlClientAPI>& client, const std::u16string& applicationId,
    DWORD& subStatus) {
    DWORD result = ERROR_SUCCESS;
    if (!client) {
        result = ERROR_INVALID_PARAMETER;
        GATHERER_LOG(ETWLogging::LevelError, u"GatherSubscriptionInfo",
                     u"GatherSubscriptionInfo pMarlClient is NULL");
    } else {
        UniqueBstr app = UniqueBstr::FromText(applicationId);
        UniqueBstr context;
        const HRESULT hr = client->GetAppContext(app.Get(), context.Out());
        Quillon::JSONFormatter document;
        // A failed call and text that does not parse both set sub-status 2204 and store hr, and in
        // either case no date is touched.
        if (FAILED(hr) || !document.Parse(context.ToText())) {
            subStatus = 2204;
            result = static_cast<DWORD>(hr);
        } else {
            // Each row ties a mask bit to the JSON member it reads and the field it fills. A
            // requested member for which GetString fails leaves its field empty, so it is absent
            // from the report.
            const struct {
                INT32 bit;
                const char16_t* member;
                std::u16string* field;
            } dates[] = {{eBIT_EULA_ACCEPT_DATE, u"eula_accept_date", &eulaDate_},
                         {eBIT_INSTALLED_DATE, u"installed_date", &installedDate_},
                         {eBIT_EXPIRY_DATE, u"expiry_date", &expiryDate_}};
            for (const auto& date : dates) {
                if (Has(date.bit) && !document.GetString(date.member, *date.field)) {
                    date.field->clear();
                }
            }
        }
    }
    if (result != ERROR_SUCCESS) {
        GATHERER_REPORT(u"GatherSubscriptionInfo",
                        u"Failed to gather SubscriptionInfo . error %ld suberror %ld", result,
                        subStatus);
    }
    return result;
}

// Each screen state is read only if its bit is set. result becomes 2205 if any detector fails, and
// the states that were read are still kept.
DWORD CUserEnvInfoGatherer::GatherUserModeInfo(
    const std::shared_ptr<Messaging::CUserModeDetection>& detection, DWORD& subStatus) {
    if (!detection) {
        GATHERER_LOG(ETWLogging::LevelError, u"GatherUserModeInfo",
                     u"GatherUserModeInfo pUserModeDetection is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    DWORD result = ERROR_SUCCESS;
    // Detectors return -1 on failure and 1 for yes; 1 stores u"true", and any other value, such as
    // 0, stores u"false". On -1 the field stays empty.
    const auto store = [&](INT32 answer, std::u16string& field, const char16_t* failure) {
        if (answer == -1) {
            result = 2205;
            // failure is used as the format string, so each message must take exactly the two %ld
            // values passed here.
            GATHERER_REPORT(u"GatherUserModeInfo", failure, result, subStatus);
            return;
        }
        field = answer == 1 ? u"true" : u"false";
    };
    if (Has(eBIT_FULL_SCREEN)) {
        store(detection->DetectFullScreen(), fullScreen_,
              u"Failed to gather eBIT_FULL_SCREEN . error %ld suberror %ld");
    }
    if (Has(eBIT_LOCK_SCREEN)) {
        store(detection->DetectLockedScreen(), lockScreen_,
              u"Failed to gather eBIT_LOCK_SCREEN . error %ld suberror %ld");
    }
    if (Has(eBIT_SCREEN_SAVER)) {
        store(detection->DetectScreenSaver(), screenSaver_,
              u"Failed to gather eBIT_SCREEN_SAVER . error %ld suberror %ld");
    }
    return result;
}

// Empty members are skipped, so attributes the mask did not ask for, and those whose step failed,
// are absent from the object; the result is always 0.
DWORD CUserEnvInfoGatherer::GetUserEnvInfoJson(std::u16string& json) const {
    Quillon::JSONFormatter report;
    const std::pair<const char16_t*, const std::u16string*> texts[] = {
        {u"Available_RAM_Memory_InMB", &availableRam_},
        {u"ClientDateTime", &clientDateTime_},
        {u"FullScreen", &fullScreen_},
        {u"GraphicalMemory_InMB", &graphicsMemory_},
        {u"LockScreen", &lockScreen_},
        {u"ScreenSaver", &screenSaver_},
        {u"TotalCPUUsage%", &totalCpu_},
        {u"Total_RAM_Memory_InMB", &totalRam_},
        {u"active_process", &activeProcess_},
        {u"eula_accepted_dt", &eulaDate_},
        {u"expiry_dt", &expiryDate_},
        {u"installed_dt", &installedDate_},
    };
    for (const auto& [member, field] : texts) {
        if (!field->empty()) {
            report.AddString(member, *field);
        }
    }
    const std::pair<const char16_t*, const std::vector<std::u16string>*> lists[] = {
        {u"CoreWiseUsage%", &coreUsage_},
        {u"Top_cpu_usage_process", &topCpu_},
        {u"Top_memory_usage_process", &topMemory_},
    };
    for (const auto& [member, list] : lists) {
        if (!list->empty()) {
            report.AddStringArray(member, *list);
        }
    }
    // Each running process becomes a one-member object keyed by its name, with the count as text,
    // such as {"app.exe":"3"}, in the map's sorted name order.
    if (!windowCounts_.empty()) {
        std::vector<Quillon::JSONFormatter> entries;
        for (const auto& [name, count] : windowCounts_) {
            entries.emplace_back();
            entries.back().AddString(name, Decimal(count));
        }
        report.AddObjectArray(u"running_processes_instance", entries);
    }
    // Each recorded drive becomes an object with its name and its total and free megabytes as
    // decimal strings.
    if (!drives_.drives.empty()) {
        std::vector<Quillon::JSONFormatter> entries;
        for (const auto& drive : drives_.drives) {
            entries.emplace_back();
            entries.back().AddString(u"Drive", drive.name);
            entries.back().AddString(u"Total_Memory_InMB", Unsigned(drive.totalMB));
            entries.back().AddString(u"AvailableMemory_InMB", Unsigned(drive.freeMB));
        }
        report.AddObjectArray(u"PartitionWiseMemory", entries);
    }
    json = report.Serialize();
    return ERROR_SUCCESS;
}

// The report goes in as a string value, not a nested object, so a receiver has to parse UserEnv a
// second time.
std::u16string BuildUserEnvEvent(const std::u16string& reportJson) {
    Quillon::JSONFormatter data;
    data.AddString(u"UserEnv", reportJson);
    Quillon::JSONFormatter event;
    event.AddString(u"ApplicationID", Constants::kMessagingApplicationId);
    event.AddString(u"EventType", u"genappevent");
    event.AddObject(u"event_data", data);
    Quillon::JSONFormatter document;
    document.AddObject(u"event", event);
    return document.Serialize();
}

}  // namespace Messaging::UserEnv

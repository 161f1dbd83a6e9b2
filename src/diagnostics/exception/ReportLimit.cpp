#include "diagnostics/exception/ReportLimit.h"

#include <mutex>
#include <unordered_map>

namespace ExceptionReporting {
namespace {

thread_local int tlsLimited = 0;

struct Remembered {
    ULONGLONG sentAt = 0;
    uint64_t heldBack = 0;
};

struct Table {
    std::mutex mutex;
    std::shared_ptr<Ambertide::Clock> clock;
    std::unordered_map<std::u16string, Remembered> reports;
    // Reports held back because every place was taken by one sent within its window; the next
    // report that goes out counts them.
    uint64_t heldWithoutPlace = 0;
};

Table& TheTable() {
    static Table table;
    return table;
}

}  // namespace

LimitedReports::LimitedReports(bool active) : active_(active) {
    if (active_) {
        ++tlsLimited;
    }
}

LimitedReports::~LimitedReports() {
    if (active_) {
        --tlsLimited;
    }
}

std::shared_ptr<Ambertide::Clock> SetReportLimitClock(std::shared_ptr<Ambertide::Clock> clock) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::swap(table.clock, clock);
    table.reports.clear();  // their times were read from the other clock
    table.heldWithoutPlace = 0;
    return clock;
}

namespace internal {

Admission AdmitReport(const std::u16string& key) {
    if (tlsLimited == 0) {
        return {};
    }
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (!table.clock) {
        table.clock = Ambertide::SystemClock();
    }
    const ULONGLONG now = table.clock->TickCount();
    const auto window = static_cast<ULONGLONG>(kRepeatWindow.count());
    auto it = table.reports.find(key);
    if (it != table.reports.end()) {
        Remembered& remembered = it->second;
        if (now - remembered.sentAt < window) {
            ++remembered.heldBack;
            return {false, 0};
        }
        const Admission admission{true, remembered.heldBack + table.heldWithoutPlace};
        remembered = {now, 0};
        table.heldWithoutPlace = 0;
        return admission;
    }
    if (table.reports.size() >= kRememberedReports) {
        // Forget the reports whose window has passed and that held nothing back.
        std::erase_if(table.reports, [&](const auto& entry) {
            return now - entry.second.sentAt >= window && entry.second.heldBack == 0;
        });
    }
    if (table.reports.size() >= kRememberedReports) {
        // A sender who varies its reports gets no more out than the places allow.
        ++table.heldWithoutPlace;
        return {false, 0};
    }
    table.reports.emplace(key, Remembered{now, 0});
    const Admission admission{true, table.heldWithoutPlace};
    table.heldWithoutPlace = 0;
    return admission;
}

}  // namespace internal
}  // namespace ExceptionReporting

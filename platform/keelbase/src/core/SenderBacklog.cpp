#include "core/SenderBacklog.h"

#include <algorithm>

namespace tidewire {

SenderBacklog::SenderBacklog(size_t perSender) : perSender_(std::max<size_t>(perSender, 1)) {}

bool SenderBacklog::Admit(uint32_t uid, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Backlog& backlog = bySender_[uid];
    if (backlog.inFlight >= perSender_) {
        if (backlog.dropped++ == 0) {
            backlog.firstDrop = now;
        }
        return false;
    }
    ++backlog.inFlight;
    return true;
}

// A sender's drops are reported when its burst has drained or has gone on for a minute, and
// never sooner than a minute after its last report.
bool SenderBacklog::Due(const Backlog& backlog, Clock::time_point now) const {
    if (backlog.dropped == 0) {
        return false;
    }
    const bool rested =
        backlog.reported == Clock::time_point::min() || now - backlog.reported >= kReportInterval;
    return rested && (backlog.inFlight == 0 || now - backlog.firstDrop >= kReportInterval);
}

std::vector<std::string> SenderBacklog::Done(uint32_t uid, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    auto it = bySender_.find(uid);
    if (it != bySender_.end() && it->second.inFlight > 0) {
        --it->second.inFlight;
    }
    for (auto sender = bySender_.begin(); sender != bySender_.end();) {
        Backlog& backlog = sender->second;
        if (Due(backlog, now)) {
            lines.push_back(ReportLine(sender->first, backlog.dropped));
            backlog.dropped = 0;
            backlog.reported = now;
        }
        // An idle sender is forgotten once its last report is a minute old.
        const bool idle = backlog.inFlight == 0 && backlog.dropped == 0 &&
                          (backlog.reported == Clock::time_point::min() ||
                           now - backlog.reported >= kReportInterval);
        sender = idle ? bySender_.erase(sender) : std::next(sender);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> SenderBacklog::Flush() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (auto& [uid, backlog] : bySender_) {
        if (backlog.dropped > 0) {
            lines.push_back(ReportLine(uid, backlog.dropped));
            backlog.dropped = 0;
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string SenderBacklog::ReportLine(uint32_t uid, uint64_t dropped) const {
    return "dropped " + std::to_string(dropped) + " message(s) from uid " + std::to_string(uid) +
           ": that user had " + std::to_string(perSender_) +
           " deliveries waiting for this process's callbacks already";
}

}  // namespace tidewire

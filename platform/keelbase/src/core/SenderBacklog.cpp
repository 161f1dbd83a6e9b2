#include "core/SenderBacklog.h"

#include <algorithm>

namespace tidewire {

SenderBacklog::SenderBacklog(size_t perSender) : perSender_(std::max<size_t>(perSender, 1)) {}

bool SenderBacklog::Admit(uint32_t uid) {
    std::lock_guard lock(mutex_);
    Backlog& backlog = bySender_[uid];
    if (backlog.inFlight >= perSender_) {
        ++backlog.dropped;
        return false;
    }
    ++backlog.inFlight;
    return true;
}

std::optional<std::string> SenderBacklog::Done(uint32_t uid) {
    std::lock_guard lock(mutex_);
    auto it = bySender_.find(uid);
    if (it == bySender_.end() || it->second.inFlight == 0) {
        return std::nullopt;
    }
    if (--it->second.inFlight > 0) {
        return std::nullopt;
    }
    const uint64_t dropped = it->second.dropped;
    bySender_.erase(it);  // an idle sender costs nothing
    if (dropped == 0) {
        return std::nullopt;
    }
    return ReportLine(uid, dropped);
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

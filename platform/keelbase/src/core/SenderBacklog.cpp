#include "core/SenderBacklog.h"

#include <algorithm>

namespace tidewire {

SenderBacklog::SenderBacklog(size_t perSender, size_t perSenderBytes, size_t totalBytes)
    : perSender_(std::max<size_t>(perSender, 1)),
      perSenderBytes_(perSenderBytes),
      totalBytes_(totalBytes) {}

bool SenderBacklog::Admit(uint32_t uid, size_t bytes, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Backlog& backlog = bySender_[uid];
    // A sender with nothing waiting may have one message of any size; the bus's cap on a
    // message is below the total, so the total holds whatever comes.
    const bool senderRoom = backlog.bytes == 0 ||
                            (bytes <= perSenderBytes_ && backlog.bytes <= perSenderBytes_ - bytes);
    const bool totalRoom = bytes_ == 0 || (bytes <= totalBytes_ && bytes_ <= totalBytes_ - bytes);
    if (backlog.inFlight >= perSender_ || !senderRoom || !totalRoom) {
        if (backlog.dropped++ == 0) {
            backlog.firstDrop = now;
        }
        return false;
    }
    ++backlog.inFlight;
    backlog.bytes += bytes;
    bytes_ += bytes;
    return true;
}

size_t SenderBacklog::Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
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

std::vector<std::string> SenderBacklog::Done(uint32_t uid, size_t bytes, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    auto it = bySender_.find(uid);
    if (it != bySender_.end() && it->second.inFlight > 0) {
        --it->second.inFlight;
        const size_t given = std::min(bytes, it->second.bytes);
        it->second.bytes -= given;
        bytes_ -= given;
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
           ": its share of this process's callbacks was taken (at most " +
           std::to_string(perSender_) + " deliveries or " + std::to_string(perSenderBytes_ >> 10) +
           " KiB waiting per user, " + std::to_string(totalBytes_ >> 10) +
           " KiB for all other users)";
}

}  // namespace tidewire

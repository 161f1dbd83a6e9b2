/*
 * Keeps one record per unique name, a per-uid list of live names in registration order, and two
 * departure queues, root's and everyone else's. Add appends to the uid's live list, and Departed
 * moves a name from there to its departure queue. Expire, run by Departed and Find, erases
 * departed records that are past the keep time or over the count bound.
 */
#include "core/Registry.h"

#include <algorithm>

namespace tidewire::registry {

PeerRecords::PeerRecords(std::chrono::seconds keep, size_t maxDeparted, size_t maxLivePerUid)
    : keep_(keep), maxDeparted_(maxDeparted), maxLivePerUid_(maxLivePerUid) {}

void PeerRecords::Add(const PeerIdentity& peer, Clock::time_point now) {
    // Unique names are never reused while the daemon runs: a second registration of a name
    // can only repeat what the daemon said the first time.
    if (!entries_.emplace(peer.uniqueName, Entry{peer, false}).second) {
        return;
    }
    // With maxLivePerUid 128, a 129th live name of a uid has its oldest counted as departed now.
    std::deque<std::string>& live = live_[peer.uid];
    live.push_back(peer.uniqueName);
    if (live.size() > maxLivePerUid_) {
        // The name is copied first, because Departed erases it from the very deque that front()
        // refers to.
        Departed(std::string(live.front()), now);
    }
}

std::vector<PeerIdentity> PeerRecords::Live(uint32_t uid, size_t most) const {
    std::vector<PeerIdentity> newest;
    auto it = live_.find(uid);
    if (it == live_.end()) {
        return newest;
    }
    const std::deque<std::string>& live = it->second;
    // With 20 live and most 16, indexes 4 to 19 are copied, oldest first.
    for (size_t i = live.size() > most ? live.size() - most : 0; i < live.size(); ++i) {
        newest.push_back(entries_.at(live[i]).peer);
    }
    return newest;
}

void PeerRecords::Departed(const std::string& uniqueName, Clock::time_point now) {
    auto it = entries_.find(uniqueName);
    // An unknown name or a repeated notice does nothing, so no name is queued twice.
    if (it == entries_.end() || it->second.departed) {
        return;
    }
    it->second.departed = true;
    const uint32_t uid = it->second.peer.uid;
    auto live = live_.find(uid);
    if (live != live_.end()) {
        std::erase(live->second, uniqueName);
        if (live->second.empty()) {
            live_.erase(live);
        }
    }
    (uid == 0 ? rootsDepartures_ : othersDepartures_).emplace_back(now, uniqueName);
    Expire(now);
}

std::optional<PeerIdentity> PeerRecords::Find(const std::string& uniqueName,
                                              Clock::time_point now) {
    // Expiring first means a record past its keep time is never returned.
    Expire(now);
    auto it = entries_.find(uniqueName);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second.peer;
}

void PeerRecords::Expire(Clock::time_point now) {
    Expire(rootsDepartures_, now);
    Expire(othersDepartures_, now);
}

void PeerRecords::Expire(Departures& departures, Clock::time_point now) {
    // With keep 900 s, a name that departed at t is erased at the first Expire at or after t + 900
    // s, or sooner once the queue holds more than maxDeparted.
    while (!departures.empty() &&
           (departures.size() > maxDeparted_ || now - departures.front().first >= keep_)) {
        entries_.erase(departures.front().second);
        departures.pop_front();
    }
}

}  // namespace tidewire::registry

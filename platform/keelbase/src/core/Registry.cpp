#include "core/Registry.h"

#include <algorithm>

namespace tidewire::registry {

PeerRecords::PeerRecords(std::chrono::seconds keep, size_t maxDeparted)
    : keep_(keep), maxDeparted_(maxDeparted) {}

void PeerRecords::Add(const PeerIdentity& peer) {
    // Unique names are never reused while the daemon runs: a second registration of a name
    // can only repeat what the daemon said the first time.
    entries_[peer.uniqueName] = Entry{peer, false, ++registered_};
}

std::vector<PeerIdentity> PeerRecords::Live(uint32_t uid, size_t most) const {
    std::vector<const Entry*> live;
    for (const auto& [name, entry] : entries_) {
        if (!entry.departed && entry.peer.uid == uid) {
            live.push_back(&entry);
        }
    }
    std::sort(live.begin(), live.end(),
              [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<PeerIdentity> newest;
    for (size_t i = live.size() > most ? live.size() - most : 0; i < live.size(); ++i) {
        newest.push_back(live[i]->peer);
    }
    return newest;
}

void PeerRecords::Departed(const std::string& uniqueName, Clock::time_point now) {
    auto it = entries_.find(uniqueName);
    if (it == entries_.end() || it->second.departed) {
        return;
    }
    it->second.departed = true;
    (it->second.peer.uid == 0 ? rootsDepartures_ : othersDepartures_).emplace_back(now, uniqueName);
    Expire(now);
}

std::optional<PeerIdentity> PeerRecords::Find(const std::string& uniqueName,
                                              Clock::time_point now) {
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
    while (!departures.empty() &&
           (departures.size() > maxDeparted_ || now - departures.front().first >= keep_)) {
        entries_.erase(departures.front().second);
        departures.pop_front();
    }
}

}  // namespace tidewire::registry

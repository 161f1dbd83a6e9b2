#include "core/Registry.h"

namespace tidewire::registry {

PeerRecords::PeerRecords(std::chrono::seconds keep, size_t maxDeparted)
    : keep_(keep), maxDeparted_(maxDeparted) {}

void PeerRecords::Add(const PeerIdentity& peer) {
    // Unique names are never reused while the daemon runs: a second registration of a name
    // can only repeat what the daemon said the first time.
    entries_[peer.uniqueName] = Entry{peer, false};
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

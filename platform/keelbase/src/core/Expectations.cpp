/*
 * Keeps two tables for the registry, both plain vectors searched linearly and bounded by the
 * k-limits. The first holds which root handle's listener expects which uid. The second holds the
 * registrations waiting on listeners' acknowledgements, each with a deadline. A held registration
 * leaves as soon as it is complete, expired or left with no listener to wait for, and the call
 * that takes it out returns its id. Neither class locks, so the registry calls them from one
 * place.
 */
#include "core/Expectations.h"

#include <algorithm>

namespace tidewire::registry {

namespace {

// An expectation's identity is all three fields, so one listener may expect several uids and one
// uid may be expected by several handles.
bool Same(const Expectation& a, const Expectation& b) {
    return a.handle == b.handle && a.listener == b.listener && a.uid == b.uid;
}

}  // namespace

// Duplicates are checked before the limits, so repeating an existing expectation at the limit
// still answers Repeated. A 17th expectation of one handle gives TooMany, as does a 1025th in all.
Expectations::Added Expectations::Add(const Expectation& expectation) {
    size_t ofHandle = 0;
    for (const Expectation& entry : entries_) {
        if (Same(entry, expectation)) {
            return Added::Repeated;
        }
        ofHandle += entry.handle == expectation.handle ? 1 : 0;
    }
    if (ofHandle >= kMaxExpectationsPerHandle || entries_.size() >= kMaxExpectations) {
        return Added::TooMany;
    }
    entries_.push_back(expectation);
    return Added::Added;
}

// Removes every entry equal to it; since Add refuses duplicates, there is at most one.
bool Expectations::Remove(const Expectation& expectation) {
    const auto end = std::remove_if(entries_.begin(), entries_.end(),
                                    [&](const Expectation& e) { return Same(e, expectation); });
    const bool found = end != entries_.end();
    entries_.erase(end, entries_.end());
    return found;
}

void Expectations::Departed(const std::string& uniqueName) {
    // Only the listener's name is of the shared bus: a handle's name is of the root bus, whose
    // numbering is its own, so a shared connection of that name leaving says nothing of it (the
    // listener leaves with its handle).
    std::erase_if(entries_, [&](const Expectation& e) { return e.listener == uniqueName; });
}

// Returns copies, so the registry may change the table while using the result.
std::vector<Expectation> Expectations::Of(uint32_t uid) const {
    std::vector<Expectation> found;
    for (const Expectation& entry : entries_) {
        if (entry.uid == uid) {
            found.push_back(entry);
        }
    }
    return found;
}

// An empty list has nothing to wait for, so it is refused like a full hold and the caller answers
// at once. Sorting and removing repeats means a listener named twice needs to acknowledge only
// once.
bool HeldRegistrations::Hold(uint64_t id, const std::string& caller,
                             std::vector<std::string> listeners, Clock::time_point now) {
    if (held_.size() >= kMaxHeld || listeners.empty()) {
        return false;
    }
    std::sort(listeners.begin(), listeners.end());
    listeners.erase(std::unique(listeners.begin(), listeners.end()), listeners.end());
    held_.push_back(Held{id, caller, std::move(listeners), now + kAckPatience});
    return true;
}

// Only the first held registration of the caller that still awaits this listener is touched. Its
// id comes back only when that was the last acknowledgement it awaited.
std::optional<uint64_t> HeldRegistrations::Acknowledged(const std::string& listener,
                                                        const std::string& caller) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->caller != caller) {
            continue;
        }
        auto found = std::find(it->awaiting.begin(), it->awaiting.end(), listener);
        if (found == it->awaiting.end()) {
            continue;
        }
        it->awaiting.erase(found);
        if (!it->awaiting.empty()) {
            return std::nullopt;
        }
        const uint64_t id = it->id;
        held_.erase(it);
        return id;
    }
    return std::nullopt;
}

// A deadline equal to now counts as expired.
std::vector<uint64_t> HeldRegistrations::Expired(Clock::time_point now) {
    std::vector<uint64_t> expired;
    std::erase_if(held_, [&](const Held& held) {
        if (held.deadline > now) {
            return false;
        }
        expired.push_back(held.id);
        return true;
    });
    return expired;
}

// Takes the listener out of every held registration. Those left with no one to await are complete
// and leave the hold.
std::vector<uint64_t> HeldRegistrations::ListenerGone(const std::string& listener) {
    std::vector<uint64_t> complete;
    std::erase_if(held_, [&](Held& held) {
        std::erase(held.awaiting, listener);
        if (!held.awaiting.empty()) {
            return false;
        }
        complete.push_back(held.id);
        return true;
    });
    return complete;
}

// Scans every entry; the registry can use the result as its timer for Expired.
HeldRegistrations::Clock::time_point HeldRegistrations::NextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Held& held : held_) {
        next = std::min(next, held.deadline);
    }
    return next;
}

}  // namespace tidewire::registry

// Which names other users' handles subscribe to on the shared bus, as root's processes read it
// before they send a copy there.
//
// With a root bus, root publishes every message there for root's receivers, and a copy on the
// shared bus for other users' subscribers. Such a copy costs the shared daemon a wake-up and a
// read whether anybody takes it or not. So a handle of another user tells the shared bus's
// credentials registry each name it subscribes to (Interest, a pattern as every name) before its
// subscribe returns, and that the subscription ended (NoInterest) or, by leaving the bus, that
// all of them did. The registry counts them in a table that only root may read or write
// (<machine root>/bus/root/interests): a counter per slot of the names' hash, and a counter for
// every name. A root handle leaves a copy out when neither counter of its name is set.
//
// Every error leaves a copy in: a hash shared with another name, a subscription counted beyond
// the bounds (as every name), a departure the registry was not told of (it stays counted), a
// registry that restarted (what the one before counted stays), and a registry that ended (the
// supervisor sets `lost`, and every copy goes out from then on).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace tidewire {

inline constexpr const char* kInterestsFile = "interests";  // in <machine root>/bus/root

class InterestTable {
public:
    static constexpr uint32_t kMagic = 0x5a494e54;  // "ZINT"
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kSlots = 4096;
    // The layout of the file (native byte order: only this machine's processes read it).
    struct Layout {
        uint32_t magic;
        uint32_t version;
        uint32_t every;  // subscriptions to every name (patterns, and counted beyond the bounds)
        uint32_t lost;   // set when a registry ended: its counts are no longer kept
        uint32_t slots[kSlots];
    };
    static constexpr size_t kBytes = sizeof(Layout);
    // The offset of `lost`, which start-bus's supervisor sets when the registry ends.
    static constexpr size_t kLostOffset = offsetof(Layout, lost);

    // The slot of a name (its UTF-8 bytes).
    static size_t SlotOf(std::string_view name);

    // The registry's table: made anew (mode 0600), or, when a registry before this one made it,
    // taken over with its counts; either way with all its space given on the volume now (root's
    // handles map it). Null (logged) when the path holds anything but a root-owned regular file
    // of the table's size and version that nobody else may write, or when the volume has no
    // room for it (spaceError, when given, is then the error number; 0 otherwise).
    static std::unique_ptr<InterestTable> OpenForWriting(const std::string& path,
                                                         int* spaceError = nullptr);
    // A root handle's view of it; null (logged at debug level) when there is none or it is not
    // as OpenForWriting leaves it.
    static std::unique_ptr<InterestTable> OpenForReading(const std::string& path);
    ~InterestTable();
    InterestTable(const InterestTable&) = delete;
    InterestTable& operator=(const InterestTable&) = delete;

    // Whether a copy of the name may have a subscriber on the shared bus.
    bool Wanted(std::string_view name) const;

    // The registry's changes: a count added to (up to its largest) or taken from (down to
    // zero) a name's slot (kSlots for every name).
    void Add(size_t slot, uint32_t count = 1) { Change(Counter(slot), int64_t(count)); }
    void Remove(size_t slot, uint32_t count = 1) { Change(Counter(slot), -int64_t(count)); }

private:
    explicit InterestTable(Layout* table) : table_(table) {}
    static std::unique_ptr<InterestTable> Map(int fd, const std::string& path, bool writable,
                                              bool fresh);
    uint32_t& Counter(size_t slot) { return slot < kSlots ? table_->slots[slot] : table_->every; }
    static void Change(uint32_t& counter, int64_t by);

    Layout* table_;
};

// What the registry keeps of each connection's subscriptions, and the counts it writes to the
// table. Bounded: a connection's distinct slots (past that its further subscriptions count as
// every name, each once), and the connections with a record (past that a new connection's
// subscriptions are counted and never taken back). Both err towards sending copies.
class InterestRecords {
public:
    static constexpr size_t kMaxSlotsPerConnection = 256;
    static constexpr size_t kMaxConnections = 16384;
    // The connections that left most lately, whose calls read after their departure count
    // nothing (the registry reads departures on a connection of their own, so a call sent before
    // its sender left can be read after the notice; unique names are never used again).
    static constexpr size_t kMaxDepartedKept = 16384;
    // A longer name is counted as every name (a subscription to it is matched by its handle).
    static constexpr size_t kMaxNameBytes = 4096;

    explicit InterestRecords(InterestTable& table) : table_(table) {}

    // A subscription of the connection to the name ("" for every name) began or ended. An end
    // the records do not hold changes nothing.
    void Add(const std::string& connection, std::string_view name);
    void Remove(const std::string& connection, std::string_view name);
    // The connection left the bus: its subscriptions end, and what it sent that is read later
    // counts nothing.
    void Departed(const std::string& connection);
    size_t Connections() const { return records_.size(); }

private:
    struct Record {
        std::unordered_map<size_t, uint32_t> slots;
        uint32_t every = 0;
    };
    // The slot of a name, or kSlots for every name.
    static size_t Key(std::string_view name);

    InterestTable& table_;
    std::unordered_map<std::string, Record> records_;
    std::unordered_set<std::string> departed_;
    std::deque<std::string> departedOrder_;  // oldest first
};

}  // namespace tidewire

// The pending state of a change of several calls that the registry service serves for a client
// (see ServiceSession.h): the keys and values its calls made, changed and deleted, held in memory
// over the stored registry. While it is in use on a thread (ScopedOverlay), the store's reads
// (KeyStore.h) answer from the stored rows with the pending ones over them and its writes change
// the pending state only, so each call of a change is checked as the stored registry with the
// change's earlier calls would answer it, without applying those calls again.
//
// Keys the change made have negative ids (stored keys have positive ones). A deleted stored key
// hides everything below it. The running size of each user hive the change wrote in is the
// stored count plus what the change added, so quota checks see the change's own writes. A part
// of the state can be undone from a mark on (a call that failed, a nested level rolled back).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/KeyStore.h"

namespace win32::registry::store {

class Overlay {
public:
    // Where the state stood: what UndoTo goes back to.
    struct Mark {
        size_t undo = 0;
        uint64_t bytes = 0;
    };

    Result<int64_t> FindChild(Database& db, int64_t parent, std::string_view name);
    Result<KeyRow> GetKey(Database& db, int64_t id);
    bool KeyExists(Database& db, int64_t id);
    Result<std::vector<BYTE>> GetSecurity(Database& db, int64_t id);
    std::vector<ChildRow> Children(Database& db, int64_t id);
    std::vector<ValueRow> Values(Database& db, int64_t key);
    Result<ValueRow> GetValue(Database& db, int64_t key, std::string_view name);
    Result<int64_t> ValueBytes(Database& db, int64_t key, std::string_view name);
    std::vector<int64_t> Subtree(Database& db, int64_t id);
    Result<int64_t> SubtreeBytes(Database& db, int64_t id);
    Result<int64_t> HiveBytes(Database& db, int64_t hive);
    Result<int64_t> AllHivesBytes(Database& db);
    Result<KeyPath> PathOf(Database& db, int64_t id);

    Result<int64_t> InsertKey(Database& db, int64_t parent, std::string_view name,
                              const std::vector<BYTE>& sd, std::string_view className);
    [[nodiscard]] DWORD SetSecurity(Database& db, int64_t id, const std::vector<BYTE>& sd);
    [[nodiscard]] DWORD Touch(Database& db, int64_t id);
    [[nodiscard]] DWORD PutValue(Database& db, int64_t key, std::string_view name, DWORD type,
                                 const BYTE* data, size_t size);
    [[nodiscard]] DWORD DropValue(Database& db, int64_t key, std::string_view name);
    [[nodiscard]] DWORD DropKey(Database& db, int64_t id);

    Mark Here() const { return Mark{undo_.size(), bytes_}; }
    void UndoTo(const Mark& mark);
    // What was done so far stays: nothing before here can be undone any more.
    void Settle() { undo_.clear(); }
    void Clear();
    // About what the state holds in memory, in bytes; it grows with what the calls wrote.
    uint64_t bytes() const { return bytes_; }

private:
    struct MadeKey {
        int64_t parent = 0;
        std::string name;
        std::string className;
        std::vector<BYTE> sd;
        int64_t mtime = 0;
    };
    // A stored key the change changed.
    struct StoredKey {
        std::optional<std::vector<BYTE>> sd;
        std::optional<int64_t> mtime;
        bool deleted = false;  // with everything below it
    };
    struct Value {
        bool present = false;
        std::string name;
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        uint64_t order = 0;  // 0: in the stored value's place; else after the stored values
    };
    using Named = std::pair<int64_t, std::string>;  // a key and a folded name

    // What an entry holds beyond its node, in bytes.
    static uint64_t Held(const MadeKey& k) {
        return k.name.size() + k.className.size() + k.sd.size();
    }
    static uint64_t Held(const StoredKey& k) { return k.sd ? k.sd->size() : 0; }
    static uint64_t Held(const Value& v) { return v.name.size() + v.data.size(); }
    static uint64_t Held(int64_t) { return 0; }
    // Keeps what `map` holds at `key` now, so that UndoTo restores it.
    template <typename Map>
    void Save(Map& map, const typename Map::key_type& key, size_t keyBytes);
    // Whether a stored key is deleted, itself or through a key above it.
    bool Deleted(Database& db, int64_t id);
    // What a key's own row holds, counted as the stored count counts it.
    Result<int64_t> KeyBytes(Database& db, int64_t id);
    // Adds what a write at `key` changed to its user hive's count.
    [[nodiscard]] DWORD Count(Database& db, int64_t key, int64_t bytes);

    std::map<int64_t, MadeKey> made_;
    std::map<Named, int64_t> madeChildren_;  // made keys by parent and folded name
    std::map<int64_t, StoredKey> stored_;
    std::map<Named, Value> values_;          // by key and folded name
    std::map<int64_t, int64_t> hiveGrowth_;  // by stored user hive
    size_t deletedKeys_ = 0;                 // stored keys marked deleted
    int64_t nextId_ = -1;
    uint64_t nextOrder_ = 1;
    uint64_t bytes_ = 0;
    std::vector<std::function<void()>> undo_;
};

// The pending state the store's operations on this thread use, or nullptr.
Overlay* ActiveOverlay();

// Puts `overlay` in use on this thread while the object lives.
class ScopedOverlay {
public:
    explicit ScopedOverlay(Overlay& overlay);
    ~ScopedOverlay();
    ScopedOverlay(const ScopedOverlay&) = delete;
    ScopedOverlay& operator=(const ScopedOverlay&) = delete;

private:
    Overlay* previous_;
};

}  // namespace win32::registry::store

/*
 * Keeps a change's pending keys and values in maps over the stored rows. Reads look in the maps
 * first, then fall back to the base store's rows, hiding stored keys marked deleted and everything
 * below them. Writes change only the maps, and each map entry is saved before it changes, so
 * UndoTo can step back to a Mark and Settle makes the steps permanent. Writes also report their
 * byte changes to Count, which keeps hiveGrowth_ so that HiveBytes and AllHivesBytes give the
 * stored size plus the change's growth. The overlay in use is a thread-local pointer that
 * ScopedOverlay sets and restores, so scopes can nest.
 */
#include "registry/KeyOverlay.h"

#include <algorithm>

namespace win32::registry::store {

namespace {

// Each thread has its own pointer, so an overlay in use on one thread leaves other threads reading
// only the stored rows.
thread_local Overlay* t_overlay = nullptr;

// What one kept entry costs beyond its data: the map's node and the undo step.
constexpr uint64_t kEntryBytes = 128;
// Keys nest no deeper than this (as PathOf answers for the stored rows).
constexpr int kMaxDepth = 1024;

}  // namespace

Overlay* ActiveOverlay() {
    return t_overlay;
}

// Keeps the pointer it replaces, so a nested scope puts the outer overlay back when it ends.
ScopedOverlay::ScopedOverlay(Overlay& overlay) : previous_(t_overlay) {
    t_overlay = &overlay;
}

ScopedOverlay::~ScopedOverlay() {
    t_overlay = previous_;
}

// Copies the entry's present state, or its absence, into a closure that later reassigns or erases
// it; bytes_ grows by kEntryBytes, keyBytes and whatever the old entry holds.
template <typename Map>
void Overlay::Save(Map& map, const typename Map::key_type& key, size_t keyBytes) {
    std::optional<typename Map::mapped_type> old;
    if (auto it = map.find(key); it != map.end()) {
        old = it->second;
    }
    bytes_ += kEntryBytes + keyBytes + (old ? Held(*old) : 0);
    undo_.push_back([&map, key, old = std::move(old)]() mutable {
        if (old) {
            map[key] = std::move(*old);
        } else {
            map.erase(key);
        }
    });
}

void Overlay::UndoTo(const Mark& mark) {
    // Steps run newest first, so an entry saved several times ends in the state it had before the
    // oldest step past the mark. bytes_ is reset from the mark, while nextId_ and nextOrder_ keep
    // their values.
    while (undo_.size() > mark.undo) {
        undo_.back()();
        undo_.pop_back();
    }
    bytes_ = mark.bytes;
}

void Overlay::Clear() {
    made_.clear();
    madeChildren_.clear();
    stored_.clear();
    values_.clear();
    hiveGrowth_.clear();
    deletedKeys_ = 0;
    bytes_ = 0;
    undo_.clear();
    // Ids go on falling: a handle of an earlier change never names a key of a later one.
}

bool Overlay::Deleted(Database& db, int64_t id) {
    // With no stored key marked deleted there is nothing to find, so the walk up the parents is
    // skipped.
    if (deletedKeys_ == 0 || id < 0) {
        return false;  // a made key below a deleted one goes with it (DropKey)
    }
    int64_t current = id;
    // Walks up through the stored rows until it reaches a parent of 0 or kMaxDepth levels,
    // answering true at the first ancestor marked deleted.
    for (int depth = 0; depth < kMaxDepth && current != 0; ++depth) {
        if (auto it = stored_.find(current); it != stored_.end() && it->second.deleted) {
            return true;
        }
        auto row = base::GetKey(db, current);
        if (!row.ok()) {
            return false;  // not stored: its readers answer so
        }
        current = row.value.parent;
    }
    return false;
}

Result<int64_t> Overlay::FindChild(Database& db, int64_t parent, std::string_view name) {
    const std::string folded = Fold(name);
    // A made key under this parent and folded name answers first; a made parent has no stored
    // children to search.
    if (auto it = madeChildren_.find({parent, folded}); it != madeChildren_.end()) {
        return Result<int64_t>::Ok(it->second);
    }
    if (parent < 0) {
        return Result<int64_t>::Fail(ERROR_FILE_NOT_FOUND);
    }
    auto found = base::FindChild(db, parent, folded);
    if (found.ok()) {
        // Only the found key's own deleted mark is checked here.
        if (auto it = stored_.find(found.value); it != stored_.end() && it->second.deleted) {
            return Result<int64_t>::Fail(ERROR_FILE_NOT_FOUND);
        }
    }
    return found;
}

Result<KeyRow> Overlay::GetKey(Database& db, int64_t id) {
    if (id < 0) {
        // A made id missing from made_ was dropped or undone, so it reads as deleted.
        auto it = made_.find(id);
        if (it == made_.end()) {
            return Result<KeyRow>::Fail(ERROR_KEY_DELETED);
        }
        const MadeKey& m = it->second;
        return Result<KeyRow>::Ok(KeyRow{id, m.parent, m.name, m.className, m.mtime});
    }
    if (Deleted(db, id)) {
        return Result<KeyRow>::Fail(ERROR_KEY_DELETED);
    }
    auto row = base::GetKey(db, id);
    // A touched stored key reports its pending mtime in place of the stored one.
    if (auto it = stored_.find(id); row.ok() && it != stored_.end() && it->second.mtime) {
        row.value.mtime = *it->second.mtime;
    }
    return row;
}

bool Overlay::KeyExists(Database& db, int64_t id) {
    if (id < 0) {
        return made_.count(id) != 0;
    }
    return !Deleted(db, id) && base::KeyExists(db, id);
}

Result<std::vector<BYTE>> Overlay::GetSecurity(Database& db, int64_t id) {
    using R = Result<std::vector<BYTE>>;
    if (id < 0) {
        auto it = made_.find(id);
        return it == made_.end() ? R::Fail(ERROR_KEY_DELETED) : R::Ok(it->second.sd);
    }
    if (Deleted(db, id)) {
        return R::Fail(ERROR_KEY_DELETED);
    }
    // A pending descriptor of a stored key wins over the stored one.
    if (auto it = stored_.find(id); it != stored_.end() && it->second.sd) {
        return R::Ok(*it->second.sd);
    }
    return base::GetSecurity(db, id);
}

std::vector<ChildRow> Overlay::Children(Database& db, int64_t id) {
    // Children are merged by folded name in a std::map, so the result is sorted by lname and a
    // made child replaces a stored one of the same name.
    std::map<std::string, ChildRow> merged;
    if (id > 0) {
        for (ChildRow& child : base::Children(db, id)) {
            if (auto it = stored_.find(child.id); it != stored_.end()) {
                if (it->second.deleted) {
                    continue;
                }
                child.mtime = it->second.mtime.value_or(child.mtime);
            }
            merged.emplace(child.lname, std::move(child));
        }
    }
    // Keys sort by parent, then by name, so the made children of id form one run that begins at
    // the empty name.
    for (auto it = madeChildren_.lower_bound({id, std::string()});
         it != madeChildren_.end() && it->first.first == id; ++it) {
        const MadeKey& m = made_.at(it->second);
        merged[it->first.second] = ChildRow{m.name, it->first.second, m.mtime, it->second};
    }
    std::vector<ChildRow> out;
    out.reserve(merged.size());
    for (auto& [lname, row] : merged) {
        out.push_back(std::move(row));
    }
    return out;
}

// Stored values keep their stored order. Replaced ones (order 0) take the pending type and data,
// and dropped ones are skipped. Added ones follow, sorted by order. Example: with stored A and B,
// putting C, then dropping B and putting B again gives A, C, B.
std::vector<ValueRow> Overlay::Values(Database& db, int64_t key) {
    std::vector<ValueRow> out;
    if (key > 0) {
        for (ValueRow& row : base::Values(db, key)) {
            auto it = values_.find({key, Fold(row.name)});
            if (it == values_.end()) {
                out.push_back(std::move(row));
            } else if (it->second.present && it->second.order == 0) {
                out.push_back(ValueRow{std::move(row.name), it->second.type, it->second.data});
            }
        }
    }
    std::vector<const Value*> added;
    for (auto it = values_.lower_bound({key, std::string()});
         it != values_.end() && it->first.first == key; ++it) {
        if (it->second.present && it->second.order != 0) {
            added.push_back(&it->second);
        }
    }
    std::sort(added.begin(), added.end(),
              [](const Value* a, const Value* b) { return a->order < b->order; });
    for (const Value* v : added) {
        out.push_back(ValueRow{v->name, v->type, v->data});
    }
    return out;
}

Result<ValueRow> Overlay::GetValue(Database& db, int64_t key, std::string_view name) {
    const std::string folded = Fold(name);
    if (auto it = values_.find({key, folded}); it != values_.end()) {
        const Value& v = it->second;
        return v.present ? Result<ValueRow>::Ok(ValueRow{v.name, v.type, v.data})
                         : Result<ValueRow>::Fail(ERROR_FILE_NOT_FOUND);
    }
    // A pending entry answers even when the value was dropped; a key without a positive id has no
    // stored values.
    return key > 0 ? base::GetValue(db, key, folded) : Result<ValueRow>::Fail(ERROR_FILE_NOT_FOUND);
}

Result<int64_t> Overlay::ValueBytes(Database& db, int64_t key, std::string_view name) {
    const std::string folded = Fold(name);
    if (auto it = values_.find({key, folded}); it != values_.end()) {
        const Value& v = it->second;
        // A dropped value counts as 0 bytes.
        return Result<int64_t>::Ok(
            v.present ? 2 * TextLength(v.name) + static_cast<int64_t>(v.data.size()) : 0);
    }
    return key > 0 ? base::ValueBytes(db, key, folded) : Result<int64_t>::Ok(0);
}

std::vector<int64_t> Overlay::Subtree(Database& db, int64_t id) {
    std::vector<int64_t> out{id};
    // Goes breadth first with an index, since push_back can reallocate out. Each key comes before
    // its children, and the subtree seen is the pending one.
    for (size_t i = 0; i < out.size(); ++i) {
        for (const ChildRow& child : Children(db, out[i])) {
            out.push_back(child.id);
        }
    }
    return out;
}

Result<int64_t> Overlay::KeyBytes(Database& db, int64_t id) {
    auto row = GetKey(db, id);
    auto sd = row.ok() ? GetSecurity(db, id) : Result<std::vector<BYTE>>::Fail(row.error);
    if (!sd.ok()) {
        return Result<int64_t>::Fail(sd.error);
    }
    // Uses the same formula as InsertKey's rowBytes, so counting a key in and later counting it
    // out balances.
    return Result<int64_t>::Ok(2 * TextLength(row.value.name) + TextLength(row.value.className) +
                               static_cast<int64_t>(sd.value.size()));
}

Result<int64_t> Overlay::SubtreeBytes(Database& db, int64_t id) {
    int64_t total = 0;
    for (int64_t key : Subtree(db, id)) {
        auto bytes = KeyBytes(db, key);
        if (!bytes.ok()) {
            if (bytes.error == ERROR_KEY_DELETED && key == id) {
                return Result<int64_t>::Ok(0);  // no such key holds nothing
            }
            return bytes;
        }
        total += bytes.value;
        // Values are counted as PutValue counts them: twice the name's TextLength plus the data
        // size.
        for (const ValueRow& v : Values(db, key)) {
            total += 2 * TextLength(v.name) + static_cast<int64_t>(v.data.size());
        }
    }
    return Result<int64_t>::Ok(total);
}

Result<int64_t> Overlay::HiveBytes(Database& db, int64_t hive) {
    if (hive < 0) {
        return SubtreeBytes(db, hive);  // a hive the change made is counted whole
    }
    // A stored hive reports its stored size plus the change's growth in it.
    auto stored = base::HiveBytes(db, hive);
    if (auto it = hiveGrowth_.find(hive); stored.ok() && it != hiveGrowth_.end()) {
        stored.value += it->second;
    }
    return stored;
}

Result<int64_t> Overlay::AllHivesBytes(Database& db) {
    auto stored = base::AllHivesBytes(db);
    for (const auto& [hive, growth] : hiveGrowth_) {
        // When the stored total fails, no growth is added and the error is returned.
        stored.value += stored.ok() ? growth : 0;
    }
    return stored;
}

Result<KeyPath> Overlay::PathOf(Database& db, int64_t id) {
    KeyPath path;
    int64_t current = id;
    // Collects folded names from the key upward, checking each level's deleted mark, then reverses
    // them. Example: for hive root R with child a and grandchild b, starting from b gives the
    // names b, a, reversed to a, b, with hiveRoot R.
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        int64_t parent = 0;
        std::string name;
        if (current < 0) {
            auto it = made_.find(current);
            if (it == made_.end()) {
                return Result<KeyPath>::Fail(ERROR_KEY_DELETED);
            }
            parent = it->second.parent;
            name = it->second.name;
        } else {
            auto it = stored_.find(current);
            auto row = it != stored_.end() && it->second.deleted
                           ? Result<KeyRow>::Fail(ERROR_KEY_DELETED)
                           : base::GetKey(db, current);
            if (!row.ok()) {
                return Result<KeyPath>::Fail(row.error);
            }
            parent = row.value.parent;
            name = std::move(row.value.name);
        }
        if (parent == 0) {
            path.hiveRoot = current;
            std::reverse(path.folded.begin(), path.folded.end());
            return Result<KeyPath>::Ok(std::move(path));
        }
        path.folded.push_back(Fold(name));
        current = parent;
    }
    // Going more than kMaxDepth levels without reaching a hive root reports
    // ERROR_REGISTRY_CORRUPT.
    return Result<KeyPath>::Fail(ERROR_REGISTRY_CORRUPT);
}

DWORD Overlay::Count(Database& db, int64_t key, int64_t bytes) {
    if (bytes == 0) {
        return ERROR_SUCCESS;
    }
    // Only a positive hive keeps a running count. Save with keyBytes 0 lets UndoTo restore the
    // earlier growth.
    auto hive = UserHiveOf(db, key);
    if (!hive.ok()) {
        return hive.error;
    }
    if (hive.value > 0) {  // a hive the change made keeps no count (HiveBytes)
        Save(hiveGrowth_, hive.value, 0);
        hiveGrowth_[hive.value] += bytes;
    }
    return ERROR_SUCCESS;
}

Result<int64_t> Overlay::InsertKey(Database& db, int64_t parent, std::string_view name,
                                   const std::vector<BYTE>& sd, std::string_view className) {
    // Made ids count down from -1, so they stay apart from the positive ids of stored keys.
    const int64_t id = nextId_--;
    const std::string folded = Fold(name);
    Save(made_, id, 0);
    made_[id] = MadeKey{parent, std::string(name), std::string(className), sd, NowFileTime()};
    // Each map is saved before it is assigned, so undo removes both the key and its entry under
    // the parent.
    Save(madeChildren_, {parent, folded}, folded.size());
    madeChildren_[{parent, folded}] = id;
    bytes_ += Held(made_[id]);
    const int64_t rowBytes =
        2 * TextLength(name) + TextLength(className) + static_cast<int64_t>(sd.size());
    // If Count fails, the made entries stay in place; only UndoTo removes them.
    if (DWORD e = Count(db, id, rowBytes)) {
        return Result<int64_t>::Fail(e);
    }
    return Result<int64_t>::Ok(id);
}

DWORD Overlay::SetSecurity(Database& db, int64_t id, const std::vector<BYTE>& sd) {
    // Reading the old descriptor first fails for a missing or deleted key and gives the size
    // change. For example, 40 bytes replaced by 64 add 24 to the hive.
    auto before = GetSecurity(db, id);
    if (!before.ok()) {
        return before.error;
    }
    if (id < 0) {
        Save(made_, id, 0);
        made_[id].sd = sd;
    } else {
        Save(stored_, id, 0);
        stored_[id].sd = sd;
    }
    bytes_ += sd.size();
    return Count(db, id,
                 static_cast<int64_t>(sd.size()) - static_cast<int64_t>(before.value.size()));
}

DWORD Overlay::Touch(Database&, int64_t id) {
    // A made key that is gone is left alone; a stored id gets a pending mtime whether or not the
    // key exists.
    if (id < 0) {
        if (made_.count(id) != 0) {
            Save(made_, id, 0);
            made_[id].mtime = NowFileTime();
        }
        return ERROR_SUCCESS;
    }
    Save(stored_, id, 0);
    stored_[id].mtime = NowFileTime();
    return ERROR_SUCCESS;
}

DWORD Overlay::PutValue(Database& db, int64_t key, std::string_view name, DWORD type,
                        const BYTE* data, size_t size) {
    const Named at{key, Fold(name)};
    Value next;
    next.present = true;
    next.type = type;
    next.data.assign(data, data + size);
    next.name = std::string(name);
    int64_t before = 0;
    bool replaces = false;  // a value the key holds: its place is kept
    if (auto it = values_.find(at); it != values_.end()) {
        if (it->second.present) {
            replaces = true;
            // Replaced: it keeps its name as first written and its place.
            before = 2 * TextLength(it->second.name) + static_cast<int64_t>(it->second.data.size());
            next.name = it->second.name;
            next.order = it->second.order;
        }
    } else if (key > 0) {
        auto stored = base::GetValue(db, key, at.second);
        if (stored.ok()) {
            replaces = true;
            before =
                2 * TextLength(stored.value.name) + static_cast<int64_t>(stored.value.data.size());
            next.name = std::move(stored.value.name);
        } else if (stored.error != ERROR_FILE_NOT_FOUND) {
            return stored.error;
        }
    }
    // A value added for the first time, or added again after DropValue left an absent entry, gets
    // the next order and goes last.
    if (!replaces) {
        next.order = nextOrder_++;  // after the values the key holds
    }
    Save(values_, at, at.second.size());
    // bytes_ counts the new data and name, while the hive count takes the difference between after
    // and before.
    bytes_ += size + next.name.size();
    const int64_t after = 2 * TextLength(next.name) + static_cast<int64_t>(size);
    values_[at] = std::move(next);
    if (DWORD e = Count(db, key, after - before)) {
        return e;
    }
    return Touch(db, key);
}

DWORD Overlay::DropValue(Database& db, int64_t key, std::string_view name) {
    // The value must be visible now. Its pending entry becomes an absent Value, which hides any
    // stored value of that name.
    auto current = GetValue(db, key, name);
    if (!current.ok()) {
        return current.error;
    }
    const Named at{key, Fold(name)};
    Save(values_, at, at.second.size());
    values_[at] = Value{};
    const int64_t held =
        2 * TextLength(current.value.name) + static_cast<int64_t>(current.value.data.size());
    if (DWORD e = Count(db, key, -held)) {
        return e;
    }
    return Touch(db, key);
}

DWORD Overlay::DropKey(Database& db, int64_t id) {
    auto row = GetKey(db, id);
    if (!row.ok()) {
        return row.error;
    }
    // A hive's own count goes with it; a key below takes what it held off its hive's count.
    auto hive = UserHiveOf(db, id);
    if (!hive.ok()) {
        return hive.error;
    }
    // Dropping the hive itself, or a key whose hive is 0, changes no count.
    if (hive.value != 0 && hive.value != id) {
        // The size is taken before anything is removed, while the subtree is still visible.
        auto held = SubtreeBytes(db, id);
        if (!held.ok()) {
            return held.error;
        }
        if (DWORD e = Count(db, id, -held.value)) {
            return e;
        }
    }
    // The keys the change made below it go; stored ones are hidden by it.
    for (int64_t key : Subtree(db, id)) {
        auto it = made_.find(key);
        if (it == made_.end()) {
            continue;
        }
        const Named at{it->second.parent, Fold(it->second.name)};
        Save(madeChildren_, at, at.second.size());
        madeChildren_.erase(at);
        Save(made_, key, 0);
        made_.erase(key);
    }
    // deletedKeys_ is not a map entry that Save covers, so it gets its own undo step.
    if (id > 0) {
        Save(stored_, id, 0);
        stored_[id].deleted = true;
        ++deletedKeys_;
        undo_.push_back([this] { --deletedKeys_; });
    }
    // The parent's time is updated; a hive root has parent 0 and nothing to touch.
    return row.value.parent != 0 ? Touch(db, row.value.parent) : ERROR_SUCCESS;
}

}  // namespace win32::registry::store

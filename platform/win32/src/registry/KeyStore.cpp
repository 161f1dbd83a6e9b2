/*
 * Runs the SQLite statements behind the registry store: key rows in `keys`, looked up by their
 * folded `lname`; values in `vals`; and per-hive byte counts in `hive_bytes`. The functions in
 * `base` read and write the stored rows directly. UserHiveOf sits outside `base`, so its PathOf
 * and FindChild calls go through the dispatching versions. A hive's count row is created lazily:
 * HiveBytes measures the whole hive once with SubtreeBytes. After that, each write that changes
 * stored sizes measures the affected row before and after and adds the difference through
 * AddToCount. A hive with no count row gets no adjustment, because CountedHive answers 0 for it.
 */
#include "registry/KeyStore.h"

#include <time.h>

#include <algorithm>

namespace win32::registry::store {

namespace {
// Runs a statement that must finish without yielding a row. Any other step result, SQLITE_ROW
// included, is turned into a Win32 code by Win32ErrorFromSqlite.
DWORD StepDone(Statement& s) {
    int rc = s.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Win32ErrorFromSqlite(rc);
}

// The one number a query answers; `none` when it answers no row.
Result<int64_t> Number(Statement& s, int64_t none) {
    // Only the first column of the first row is read; any further rows are left unstepped.
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
        return Result<int64_t>::Ok(s.Int(0));
    }
    return rc == SQLITE_DONE ? Result<int64_t>::Ok(none)
                             : Result<int64_t>::Fail(Win32ErrorFromSqlite(rc));
}

// The hive whose count a write at `id` changes: 0 outside the user hives, and for a hive that
// keeps no count yet (it is counted whole when first asked).
Result<int64_t> CountedHive(Database& db, int64_t id) {
    // A UserHiveOf error or 0 passes through unchanged. Only a real hive id goes on to hive_bytes,
    // where Number answers the selected id itself when the row exists and 0 when it doesn't.
    auto hive = UserHiveOf(db, id);
    if (!hive.ok() || hive.value == 0) {
        return hive;
    }
    Statement s(db, "SELECT hive FROM hive_bytes WHERE hive = ?1");
    s.Bind(1, hive.value);
    return Number(s, 0);
}

DWORD AddToCount(Database& db, int64_t hive, int64_t bytes) {
    // A hive of 0 means uncounted or outside the user hives, and a zero delta needs no UPDATE. An
    // UPDATE that matches no row still ends in SQLITE_DONE and counts as success.
    if (hive == 0 || bytes == 0) {
        return ERROR_SUCCESS;
    }
    Statement s(db, "UPDATE hive_bytes SET bytes = bytes + ?2 WHERE hive = ?1");
    s.Bind(1, hive).Bind(2, bytes);
    return StepDone(s);
}

Result<int64_t> KeyRowBytes(Database& db, int64_t id) {
    // SQLite's length() counts characters for the text columns (see TextLength) and bytes for the
    // sd blob. This is the key row's size as the hive count measures it.
    Statement s(db,
                "SELECT length(name) + length(lname) + length(class) + length(sd) FROM keys"
                " WHERE id = ?1");
    s.Bind(1, id);
    return Number(s, 0);
}
}  // namespace

std::string Fold(std::string_view name) {
    // Only bytes 'A' through 'Z' change, so multi-byte UTF-8 passes through byte for byte;
    // "Software" folds to "software".
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

int64_t NowFileTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    constexpr int64_t kEpochDifference = 11644473600LL;  // seconds from 1601 to 1970
    // FILETIME counts 100 ns ticks since 1601. Seconds are shifted by the epoch difference and
    // scaled by 10^7, and nanoseconds are divided by 100; at the Unix epoch itself this gives
    // 116444736000000000.
    return (static_cast<int64_t>(ts.tv_sec) + kEpochDifference) * 10000000LL + ts.tv_nsec / 100;
}

int64_t TextLength(std::string_view text) {
    int64_t characters = 0;
    for (char c : text) {
        if (c == '\0') {
            break;
        }
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which is one per
        // encoded character. "é" as C3 A9 counts 1, and "ab\0c" counts 2 because the loop stops at
        // the NUL.
        characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return characters;
}

namespace base {

Result<int64_t> FindChild(Database& db, int64_t parent, std::string_view name) {
    // Matching on the folded name makes lookups ignore ASCII case. A missing child gives
    // ERROR_FILE_NOT_FOUND, not ERROR_KEY_DELETED as an id lookup does.
    Statement s(db, "SELECT id FROM keys WHERE parent = ?1 AND lname = ?2");
    s.Bind(1, parent).Bind(2, Fold(name));
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
        return Result<int64_t>::Ok(s.Int(0));
    }
    return Result<int64_t>::Fail(rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND
                                                   : Win32ErrorFromSqlite(rc));
}

Result<KeyRow> GetKey(Database& db, int64_t id) {
    Statement s(db, "SELECT id, parent, name, class, mtime FROM keys WHERE id = ?1");
    s.Bind(1, id);
    int rc = s.Step();
    if (rc != SQLITE_ROW) {
        return Result<KeyRow>::Fail(rc == SQLITE_DONE ? ERROR_KEY_DELETED
                                                      : Win32ErrorFromSqlite(rc));
    }
    // A hive root's NULL parent is read as 0, the KeyRow convention for roots.
    KeyRow row{s.Int(0), s.IsNull(1) ? 0 : s.Int(1), s.Text(2), s.Text(3), s.Int(4)};
    return Result<KeyRow>::Ok(std::move(row));
}

bool KeyExists(Database& db, int64_t id) {
    Statement s(db, "SELECT 1 FROM keys WHERE id = ?1");
    s.Bind(1, id);
    // Any step result other than a row, an SQLite error included, reads as absent.
    return s.Step() == SQLITE_ROW;
}

Result<int64_t> InsertKey(Database& db, int64_t parent, std::string_view name,
                          const std::vector<BYTE>& sd, std::string_view className) {
    Statement s(
        db,
        "INSERT INTO keys(parent, name, lname, class, sd, mtime) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    // Both the name as given and its folded form are stored. The folded one drives lookups and
    // child order; the given one is what enumeration hands back.
    s.Bind(1, parent)
        .Bind(2, name)
        .Bind(3, Fold(name))
        .Bind(4, className)
        .BindBlob(5, sd.data(), sd.size());
    s.Bind(6, NowFileTime());
    if (DWORD e = StepDone(s)) {
        return Result<int64_t>::Fail(e);
    }
    // The rowid is read right after the INSERT step, before the count statements that follow run
    // on the connection.
    const int64_t id = sqlite3_last_insert_rowid(db.handle());
    auto hive = CountedHive(db, id);
    // The count grows by the new row's size only when its hive already keeps a count. Otherwise
    // `hive` (Ok 0 or its error) passes through. A new hive under HKEY_USERS has no count row yet,
    // so creating it adds nothing.
    auto bytes = hive.ok() && hive.value != 0 ? KeyRowBytes(db, id) : hive;
    DWORD e = bytes.ok() ? AddToCount(db, hive.value, bytes.value) : bytes.error;
    return e == ERROR_SUCCESS ? Result<int64_t>::Ok(id) : Result<int64_t>::Fail(e);
}

Result<std::vector<BYTE>> GetSecurity(Database& db, int64_t id) {
    Statement s(db, "SELECT sd FROM keys WHERE id = ?1");
    s.Bind(1, id);
    int rc = s.Step();
    if (rc != SQLITE_ROW) {
        // A missing key is reported as ERROR_KEY_DELETED, as in GetKey.
        return Result<std::vector<BYTE>>::Fail(rc == SQLITE_DONE ? ERROR_KEY_DELETED
                                                                 : Win32ErrorFromSqlite(rc));
    }
    return Result<std::vector<BYTE>>::Ok(s.Blob(0));
}

DWORD SetSecurity(Database& db, int64_t id, const std::vector<BYTE>& sd) {
    auto hive = CountedHive(db, id);
    // The row size is taken before and after the UPDATE and the difference is added. For example,
    // an sd growing from 60 to 92 bytes adds 32 to the hive's count.
    auto before = hive.ok() && hive.value != 0 ? KeyRowBytes(db, id) : hive;
    if (!before.ok()) {
        return before.error;
    }
    Statement s(db, "UPDATE keys SET sd = ?2 WHERE id = ?1");
    s.Bind(1, id).BindBlob(2, sd.data(), sd.size());
    if (DWORD e = StepDone(s)) {
        return e;
    }
    // hive is known to be ok here, because a failed hive made `before` fail and return above.
    auto after = hive.value != 0 ? KeyRowBytes(db, id) : hive;
    return after.ok() ? AddToCount(db, hive.value, after.value - before.value) : after.error;
}

DWORD Touch(Database& db, int64_t id) {
    // Only mtime changes, and it isn't part of any measured length, so the hive count needs no
    // adjustment.
    Statement s(db, "UPDATE keys SET mtime = ?2 WHERE id = ?1");
    s.Bind(1, id).Bind(2, NowFileTime());
    return StepDone(s);
}

std::vector<ChildRow> Children(Database& db, int64_t id) {
    // ORDER BY lname gives the stable order that index-based enumeration relies on between calls.
    Statement s(db, "SELECT name, lname, mtime, id FROM keys WHERE parent = ?1 ORDER BY lname");
    s.Bind(1, id);
    std::vector<ChildRow> out;
    while (s.Step() == SQLITE_ROW) {
        out.push_back({s.Text(0), s.Text(1), s.Int(2), s.Int(3)});
    }
    return out;
}

int64_t ChildCount(Database& db, int64_t id) {
    Statement s(db, "SELECT COUNT(*) FROM keys WHERE parent = ?1");
    s.Bind(1, id);
    // A failed step answers 0 rather than an error.
    return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

std::vector<ValueRow> Values(Database& db, int64_t key) {
    // ORDER BY id is creation order. The upsert in PutValue updates in place, so a replaced value
    // keeps its id and its place.
    Statement s(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id");
    s.Bind(1, key);
    std::vector<ValueRow> out;
    while (s.Step() == SQLITE_ROW) {
        out.push_back({s.Text(0), static_cast<DWORD>(s.Int(1)), s.Blob(2)});
    }
    return out;
}

Result<ValueRow> GetValue(Database& db, int64_t key, std::string_view name) {
    Statement s(db, "SELECT name, type, data FROM vals WHERE key = ?1 AND lname = ?2");
    s.Bind(1, key).Bind(2, Fold(name));
    int rc = s.Step();
    if (rc != SQLITE_ROW) {
        return Result<ValueRow>::Fail(rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND
                                                        : Win32ErrorFromSqlite(rc));
    }
    return Result<ValueRow>::Ok({s.Text(0), static_cast<DWORD>(s.Int(1)), s.Blob(2)});
}

DWORD PutValue(Database& db, int64_t key, std::string_view name, DWORD type, const BYTE* data,
               size_t size) {
    auto hive = CountedHive(db, key);
    // `before` is 0 for a new value. A new value row measuring 30 adds 30, and later shrinking its
    // data by 6 bytes adds -6.
    auto before = hive.ok() && hive.value != 0 ? ValueBytes(db, key, name) : hive;
    if (!before.ok()) {
        return before.error;
    }
    Statement s(
        db,
        "INSERT INTO vals(key, name, lname, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(key, lname) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.Bind(1, key)
        .Bind(2, name)
        .Bind(3, Fold(name))
        .Bind(4, static_cast<int64_t>(type))
        .BindBlob(5, data, size);
    if (DWORD e = StepDone(s)) {
        return e;
    }
    auto after = hive.value != 0 ? ValueBytes(db, key, name) : hive;
    if (DWORD e =
            after.ok() ? AddToCount(db, hive.value, after.value - before.value) : after.error) {
        return e;
    }
    // The key's write time moves only after the value write and the count update have both
    // succeeded.
    return Touch(db, key);
}

DWORD DropValue(Database& db, int64_t key, std::string_view name) {
    auto hive = CountedHive(db, key);
    auto before = hive.ok() && hive.value != 0 ? ValueBytes(db, key, name) : hive;
    if (!before.ok()) {
        return before.error;
    }
    Statement s(db, "DELETE FROM vals WHERE key = ?1 AND lname = ?2");
    s.Bind(1, key).Bind(2, Fold(name));
    if (DWORD e = StepDone(s)) {
        return e;
    }
    // sqlite3_changes reports the DELETE just run. It is checked before the count, so a missing
    // value leaves the count untouched.
    if (sqlite3_changes(db.handle()) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Subtracts the removed row's measured size. With an uncounted hive both numbers are 0 and
    // AddToCount does nothing.
    if (DWORD e = AddToCount(db, hive.value, -before.value)) {
        return e;
    }
    return Touch(db, key);
}

std::vector<int64_t> Subtree(Database& db, int64_t id) {
    // The seed row yields id itself at depth 0 whether or not such a key exists. Ordering by depth
    // puts every parent before its children.
    Statement s(db,
                "WITH RECURSIVE t(id, depth) AS (SELECT ?1, 0 UNION ALL"
                " SELECT k.id, t.depth + 1 FROM keys k JOIN t ON k.parent = t.id)"
                " SELECT id FROM t ORDER BY depth");
    s.Bind(1, id);
    std::vector<int64_t> out;
    while (s.Step() == SQLITE_ROW) {
        out.push_back(s.Int(0));
    }
    return out;
}

Result<int64_t> SubtreeBytes(Database& db, int64_t id) {
    // length() of a stored value reads its size only, never the data itself.
    Statement s(db,
                "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL"
                " SELECT k.id FROM keys k JOIN t ON k.parent = t.id)"
                " SELECT (SELECT IFNULL(SUM(length(name) + length(lname) + length(class)"
                " + length(sd)), 0) FROM keys WHERE id IN t)"
                " + (SELECT IFNULL(SUM(length(name) + length(lname) + length(data)), 0)"
                " FROM vals WHERE key IN t)");
    // Key rows and value rows are summed over the same recursive set. IFNULL turns an empty sum
    // into 0, so an id with no key and no values answers 0.
    s.Bind(1, id);
    int rc = s.Step();
    return rc == SQLITE_ROW ? Result<int64_t>::Ok(s.Int(0))
                            : Result<int64_t>::Fail(Win32ErrorFromSqlite(rc));
}

}  // namespace base

Result<int64_t> UserHiveOf(Database& db, int64_t id) {
    auto path = PathOf(db, id);
    // Keys in another hive root, and the HKEY_USERS root itself (empty folded path), answer 0. A
    // PathOf error passes through.
    if (!path.ok() || path.value.hiveRoot != kUsersRootId || path.value.folded.empty()) {
        return path.ok() ? Result<int64_t>::Ok(0) : Result<int64_t>::Fail(path.error);
    }
    // The first folded name below the users root names the hive. These PathOf and FindChild calls
    // dispatch, so while pending state is in use they see its keys.
    return FindChild(db, kUsersRootId, path.value.folded.front());
}

namespace base {

Result<int64_t> HiveBytes(Database& db, int64_t hive) {
    Statement s(db, "SELECT bytes FROM hive_bytes WHERE hive = ?1");
    s.Bind(1, hive);
    // -1 stands for "no row", keeping that case apart from a kept count of 0.
    auto kept = Number(s, -1);
    if (!kept.ok() || kept.value >= 0) {
        return kept;
    }
    // On the first ask the whole hive is measured and the count stored. From then on CountedHive
    // finds the row and sized writes adjust it.
    auto counted = SubtreeBytes(db, hive);
    if (!counted.ok()) {
        return counted;
    }
    Statement insert(db, "INSERT INTO hive_bytes(hive, bytes) VALUES (?1, ?2)");
    insert.Bind(1, hive).Bind(2, counted.value);
    DWORD e = StepDone(insert);
    return e == ERROR_SUCCESS ? counted : Result<int64_t>::Fail(e);
}

Result<int64_t> AllHivesBytes(Database& db) {
    // One row per user hive written under a quota: as many as the machine has users.
    Statement s(db, "SELECT IFNULL(SUM(bytes), 0) FROM hive_bytes");
    // Hives never asked about through HiveBytes have no row and add nothing; with no rows at all,
    // IFNULL answers 0.
    return Number(s, 0);
}

Result<int64_t> ValueBytes(Database& db, int64_t key, std::string_view name) {
    // Uses the same column lengths that SubtreeBytes sums for vals, so value deltas and full scans
    // agree.
    Statement s(db,
                "SELECT length(name) + length(lname) + length(data) FROM vals"
                " WHERE key = ?1 AND lname = ?2");
    s.Bind(1, key).Bind(2, Fold(name));
    return Number(s, 0);
}

DWORD DropKey(Database& db, int64_t id) {
    // Read first so that a missing key fails with ERROR_KEY_DELETED, and so the parent id is at
    // hand for Touch after the row is gone.
    auto key = GetKey(db, id);
    if (!key.ok()) {
        return key.error;
    }
    // A hive's own count goes with it; a key below takes what it held off its hive's count.
    auto hive = CountedHive(db, id);
    // held has to be measured before the DELETE, since the cascade removes the rows it sums. It
    // stays 0 for a hive root itself or for an uncounted hive.
    auto held = hive.ok() && hive.value != 0 && hive.value != id ? SubtreeBytes(db, id)
                                                                 : Result<int64_t>::Ok(0);
    if (!hive.ok() || !held.ok()) {
        return hive.ok() ? held.error : hive.error;
    }
    // Values and child keys go with it through the foreign keys' ON DELETE CASCADE.
    Statement s(db, "DELETE FROM keys WHERE id = ?1");
    s.Bind(1, id);
    if (DWORD e = StepDone(s)) {
        return e;
    }
    // When hive.value equals id the hive passed on becomes 0, so dropping a hive makes no
    // adjustment to its own count.
    if (DWORD e = AddToCount(db, hive.value == id ? 0 : hive.value, -held.value)) {
        return e;
    }
    // Only a key with a parent marks that parent as written; a hive root has no parent.
    return key.value.parent != 0 ? Touch(db, key.value.parent) : ERROR_SUCCESS;
}

Result<KeyPath> PathOf(Database& db, int64_t id) {
    KeyPath path;
    int64_t current = id;
    // At most 1024 levels are walked. A deeper chain, such as parents that loop, ends in
    // ERROR_REGISTRY_CORRUPT.
    for (int depth = 0; depth < 1024; ++depth) {
        Statement s(db, "SELECT parent, lname FROM keys WHERE id = ?1");
        s.Bind(1, current);
        int rc = s.Step();
        if (rc != SQLITE_ROW) {
            return Result<KeyPath>::Fail(rc == SQLITE_DONE ? ERROR_KEY_DELETED
                                                           : Win32ErrorFromSqlite(rc));
        }
        // The row with no parent is the hive root, and its own name is never pushed. Names are
        // gathered key-first, so reversing gives root-down order: for root\a\b starting from b,
        // ["b","a"] becomes ["a","b"].
        if (s.IsNull(0)) {
            path.hiveRoot = current;
            std::reverse(path.folded.begin(), path.folded.end());
            return Result<KeyPath>::Ok(std::move(path));
        }
        path.folded.push_back(s.Text(1));
        current = s.Int(0);
    }
    return Result<KeyPath>::Fail(ERROR_REGISTRY_CORRUPT);
}

}  // namespace base

}  // namespace win32::registry::store

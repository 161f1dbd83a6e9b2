// The store's operations as the registry's operations call them: on the pending state of a
// change when one is in use on the thread (see KeyOverlay.h), else on the stored rows.
#include "registry/KeyStore.h"

#include "registry/KeyOverlay.h"

namespace win32::registry::store {

// Each call asks ActiveOverlay afresh, so the pending state in use on the calling thread at that
// moment decides the source. With none in use, the stored rows in base answer.
Result<int64_t> FindChild(Database& db, int64_t parent, std::string_view name) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->FindChild(db, parent, name) : base::FindChild(db, parent, name);
}

Result<KeyRow> GetKey(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->GetKey(db, id) : base::GetKey(db, id);
}

bool KeyExists(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->KeyExists(db, id) : base::KeyExists(db, id);
}

Result<int64_t> InsertKey(Database& db, int64_t parent, std::string_view name,
                          const std::vector<BYTE>& sd, std::string_view className) {
    Overlay* o = ActiveOverlay();
    // With an overlay in use, base::InsertKey does not run from here, and neither does its hive
    // count update.
    return o != nullptr ? o->InsertKey(db, parent, name, sd, className)
                        : base::InsertKey(db, parent, name, sd, className);
}

Result<std::vector<BYTE>> GetSecurity(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->GetSecurity(db, id) : base::GetSecurity(db, id);
}

DWORD SetSecurity(Database& db, int64_t id, const std::vector<BYTE>& sd) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->SetSecurity(db, id, sd) : base::SetSecurity(db, id, sd);
}

DWORD Touch(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->Touch(db, id) : base::Touch(db, id);
}

std::vector<ChildRow> Children(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->Children(db, id) : base::Children(db, id);
}

// Under pending state the count is the length of the overlay's Children list, so it matches what
// enumeration shows; the stored rows use a COUNT(*) query instead.
int64_t ChildCount(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? static_cast<int64_t>(o->Children(db, id).size())
                        : base::ChildCount(db, id);
}

std::vector<ValueRow> Values(Database& db, int64_t key) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->Values(db, key) : base::Values(db, key);
}

Result<ValueRow> GetValue(Database& db, int64_t key, std::string_view name) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->GetValue(db, key, name) : base::GetValue(db, key, name);
}

DWORD PutValue(Database& db, int64_t key, std::string_view name, DWORD type, const BYTE* data,
               size_t size) {
    Overlay* o = ActiveOverlay();
    // Writes take the same per-call switch as reads. Under pending state, base::PutValue and its
    // count adjustment do not run from here.
    return o != nullptr ? o->PutValue(db, key, name, type, data, size)
                        : base::PutValue(db, key, name, type, data, size);
}

DWORD DropValue(Database& db, int64_t key, std::string_view name) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->DropValue(db, key, name) : base::DropValue(db, key, name);
}

std::vector<int64_t> Subtree(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->Subtree(db, id) : base::Subtree(db, id);
}

Result<int64_t> SubtreeBytes(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->SubtreeBytes(db, id) : base::SubtreeBytes(db, id);
}

Result<int64_t> HiveBytes(Database& db, int64_t hive) {
    Overlay* o = ActiveOverlay();
    // Quota figures follow the same switch, so sizes asked for while pending state is in use come
    // from the overlay.
    return o != nullptr ? o->HiveBytes(db, hive) : base::HiveBytes(db, hive);
}

Result<int64_t> AllHivesBytes(Database& db) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->AllHivesBytes(db) : base::AllHivesBytes(db);
}

Result<int64_t> ValueBytes(Database& db, int64_t key, std::string_view name) {
    Overlay* o = ActiveOverlay();
    return o != nullptr ? o->ValueBytes(db, key, name) : base::ValueBytes(db, key, name);
}

DWORD DropKey(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    // DropKey is routed as a whole, so under pending state base's cascading DELETE, count
    // adjustment and parent Touch do not run from here.
    return o != nullptr ? o->DropKey(db, id) : base::DropKey(db, id);
}

Result<KeyPath> PathOf(Database& db, int64_t id) {
    Overlay* o = ActiveOverlay();
    // This is the PathOf that UserHiveOf calls, so while pending state is in use, the hive a write
    // is counted against is found through it.
    return o != nullptr ? o->PathOf(db, id) : base::PathOf(db, id);
}

}  // namespace win32::registry::store

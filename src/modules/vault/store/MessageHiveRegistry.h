// The process's table of attached vaults (message hives), keyed by the hive name lower-cased
// byte by byte. Attach opens a vault; readers borrow a hive with acquire and give it back with
// release; detach closes a hive nobody holds. Every operation holds the registry's mutex for
// its whole duration, the opens and closes included, but not while a reader uses a hive.
//
// Hives are shared: acquire hands out a reference, so detachAll can empty the map at once while
// readers still hold hives; each such database closes when its last reader lets go, and a
// reader never touches a closed database.
//
// A replacement detaches a hive with detachForReplacement, which closes it to new readers first:
// readers arriving meanwhile find it not attached (as they do while the file is swapped), so the
// detach waits only for the readers already in, however many keep arriving.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <windows.h>

#include "modules/vault/store/VessoryImpl.h"

inline constexpr DWORD kErrorHiveAttached = ERROR_OBJECT_ALREADY_EXISTS;
inline constexpr DWORD kErrorHiveBusy = ERROR_BUSY;
inline constexpr DWORD kErrorHiveNotAttached = ERROR_NOT_FOUND;

class messageHiveRegistry {
public:
    // The process's registry, made on first use and destroyed (detaching everything) when the
    // library is unloaded.
    static messageHiveRegistry& instance();

    // A registry of its own, whose hives audit through the given parts (tests).
    explicit messageHiveRegistry(VaultAuditParts parts = {});
    ~messageHiveRegistry();
    messageHiveRegistry(const messageHiveRegistry&) = delete;
    messageHiveRegistry& operator=(const messageHiveRegistry&) = delete;

    // 0; 5010 when the name is attached (nothing opened); the code of Ambertide::CheckOwnFile
    // when the path holds no regular file of this process's own (nothing opened); else the code
    // of CVessoryImpl::Open.
    DWORD attach(const std::string& name, const std::u16string& path);
    // 0 when closed and removed; 1168 when not attached; 170 while a reader holds it.
    DWORD detach(const std::string& name);
    // As detach, but from this call on the hive is lent to no new reader until it is detached
    // or reopenToReaders is called: a 170 then means readers that were in already still hold it.
    DWORD detachForReplacement(const std::string& name);
    // Lends again a hive a detachForReplacement that was given up left closed to new readers.
    void reopenToReaders(const std::string& name);
    // The hive with its use count raised, or null when not attached or closed to new readers.
    std::shared_ptr<CVessoryImpl> acquire(const std::string& name);
    // Lowers the use count of that very hive: 0, or 1168 when the name no longer names it
    // (detached meanwhile; the count is lowered all the same).
    DWORD release(const std::string& name, const std::shared_ptr<CVessoryImpl>& hive);
    // Empties the map: hives no reader holds are closed now, the others when released.
    void detachAll();

private:
    static std::string Lower(const std::string& name);
    // detach with the mutex held, the name lower-cased.
    DWORD DetachLocked(const std::string& key);

    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<CVessoryImpl>> hives_;
    // Attached hives closed to new readers while a replacement waits to detach them (at most one
    // per hive; an entry goes with its hive).
    std::unordered_set<std::string> closedToReaders_;
    VaultAuditParts parts_;
};

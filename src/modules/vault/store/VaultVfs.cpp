/*
 * Puts a layer in front of the process's default SQLite file layer that forwards every call to it
 * except two. It refuses to open a write-ahead log and reports any path ending in "-wal" as
 * absent. MakeVfs fills the layer's table and keeps the wrapped layer in pAppData, where each
 * callback finds it through Base. VaultVfsName builds and registers the layer once, on its first
 * call, and then hands out the name that connections pass when they open.
 */
#include "modules/vault/store/VaultVfs.h"

#include <sqlite3.h>

#include <mutex>
#include <string_view>

namespace vault {

namespace {

constexpr char kName[] = "zel-vault";
constexpr std::string_view kLogSuffix = "-wal";

// Each forwarding callback passes this wrapped layer as the first argument, not the wrapper,
// because the default layer's methods read their own object's fields.
sqlite3_vfs* Base(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    // The library sets SQLITE_OPEN_WAL only when it opens a write-ahead log. Failing here means
    // that file is never created.
    if ((flags & SQLITE_OPEN_WAL) != 0) {
        file->pMethods = nullptr;  // nothing for the library to close
        return SQLITE_CANTOPEN;
    }
    return Base(vfs)->xOpen(Base(vfs), name, file, flags, outFlags);
}

// A log beside a vault (one an earlier open left) is not there for this layer: the library
// would otherwise open it before reading the vault, which then could not be read at all.
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    // The size test keeps substr in range: for a three-character path such as "wal", size() - 4
    // would wrap around. A path like "a.db-wal" is reported as absent, while "a.db" goes to the
    // default layer.
    const std::string_view path(name);
    if (path.size() >= kLogSuffix.size() &&
        path.substr(path.size() - kLogSuffix.size()) == kLogSuffix) {
        *result = 0;
        return SQLITE_OK;
    }
    return Base(vfs)->xAccess(Base(vfs), name, flags, result);
}

// The rest is the machine's layer itself, handed its own object.
sqlite3_vfs MakeVfs(sqlite3_vfs* base) {
    sqlite3_vfs vfs{};
    // Version 1 makes the library use only the version-1 members, so the later time and
    // system-call hooks, left null, are never called.
    vfs.iVersion = 1;
    // The library allocates szOsFile bytes for each sqlite3_file, and Open hands that same block
    // to the default layer's xOpen, so the sizes must match.
    vfs.szOsFile = base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kName;
    vfs.pAppData = base;
    vfs.xOpen = &Open;
    vfs.xDelete = [](sqlite3_vfs* v, const char* name, int sync) {
        return Base(v)->xDelete(Base(v), name, sync);
    };
    vfs.xAccess = &Access;
    vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
        return Base(v)->xFullPathname(Base(v), name, size, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return Base(v)->xDlOpen(Base(v), name); };
    vfs.xDlError = [](sqlite3_vfs* v, int size, char* out) {
        Base(v)->xDlError(Base(v), size, out);
    };
    vfs.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
        return Base(v)->xDlSym(Base(v), handle, symbol);
    };
    vfs.xDlClose = [](sqlite3_vfs* v, void* handle) { Base(v)->xDlClose(Base(v), handle); };
    vfs.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
        return Base(v)->xRandomness(Base(v), size, out);
    };
    vfs.xSleep = [](sqlite3_vfs* v, int microseconds) {
        return Base(v)->xSleep(Base(v), microseconds);
    };
    vfs.xCurrentTime = [](sqlite3_vfs* v, double* now) {
        return Base(v)->xCurrentTime(Base(v), now);
    };
    vfs.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
        return Base(v)->xGetLastError(Base(v), size, out);
    };
    return vfs;
}

}  // namespace

const char* VaultVfsName() {
    static std::once_flag once;
    // The object is static because the library keeps the registered pointer for as long as the
    // process runs.
    static sqlite3_vfs vfs{};
    std::call_once(once, [] {
        // When there is no default layer, nothing is registered, but the name is still returned.
        if (sqlite3_vfs* base = sqlite3_vfs_find(nullptr); base != nullptr) {
            vfs = MakeVfs(base);
            sqlite3_vfs_register(&vfs, 0);
        }
    });
    return kName;
}

}  // namespace vault

// What the vault file targets share: a file made by running the input's SQL, as a publisher
// would make one, and a reader over a copy of it, configured as a vault's connection is before
// its schema is judged.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "modules/vault/store/VaultSchema.h"

namespace zelfuzz {

// The library's memory while a file is made. Rows of long values cost few steps each, so the
// step bound alone let one input fill gigabytes of pages.
constexpr sqlite3_int64 kMaxMakingMemory = 64 << 20;

// Making a file is bounded: steps, value lengths, memory, no other files.
inline int StopMaking(void* steps) {
    return ++*static_cast<int*>(steps) > 200 ? 1 : 0;
}

// The file the SQL makes in a fresh database (empty when it makes none). Call it while no
// other connection holds much of the library's memory: the memory bound is the process's.
inline std::string MadeFile(const std::string& sql) {
    std::string file;
    const sqlite3_int64 limit = sqlite3_hard_heap_limit64(-1);
    (void)sqlite3_hard_heap_limit64(kMaxMakingMemory);
    sqlite3* maker = nullptr;
    if (sqlite3_open_v2(":memory:", &maker, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_limit(maker, SQLITE_LIMIT_LENGTH, 1 << 20);
        sqlite3_limit(maker, SQLITE_LIMIT_ATTACHED, 0);
        int steps = 0;
        sqlite3_progress_handler(maker, 1000, &StopMaking, &steps);
        (void)sqlite3_exec(maker, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_int64 bytes = 0;
        unsigned char* made = sqlite3_serialize(maker, "main", &bytes, 0);
        if (made != nullptr) {
            file.assign(reinterpret_cast<const char*>(made), static_cast<size_t>(bytes));
            sqlite3_free(made);
        }
    }
    sqlite3_close_v2(maker);
    (void)sqlite3_hard_heap_limit64(limit);
    return file;
}

// A connection over a copy of the file, restricted as a vault's connection is before its schema
// is judged; null when the file is empty or the library refuses it.
inline sqlite3* OpenAsVault(const std::string& file, unsigned flags) {
    if (file.empty()) {
        return nullptr;
    }
    sqlite3* reader = nullptr;
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(file.size()));
    if (copy == nullptr ||
        sqlite3_open_v2(":memory:", &reader, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_free(copy);
        sqlite3_close_v2(reader);
        return nullptr;
    }
    std::copy(file.begin(), file.end(), copy);
    const auto bytes = static_cast<sqlite3_int64>(file.size());
    if (sqlite3_deserialize(reader, "main", copy, bytes, bytes,
                            SQLITE_DESERIALIZE_FREEONCLOSE | flags) != SQLITE_OK) {
        sqlite3_close_v2(reader);
        return nullptr;
    }
    vault::RestrictToFileFromOutside(reader);
    return reader;
}

}  // namespace zelfuzz

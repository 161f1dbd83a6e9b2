#include "core/Interests.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/Log.h"

namespace tidewire {

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

size_t InterestTable::SlotOf(std::string_view name) {
    // FNV-1a: a name's slot is the same in every process that reads or writes the table.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    return size_t(hash % kSlots);
}

namespace {

// Gives the table every page of its file now: root's handles map it, and a page without space
// on a full volume (tmpfs allocates a page at its first touch, a read's too) is a SIGBUS in
// whoever touches it. An error number, 0 when done.
int GiveSpace(int fd) {
    int rc = EINTR;
    while (rc == EINTR) {
        rc = ::posix_fallocate(fd, 0, off_t(InterestTable::kBytes));
    }
    return rc;
}

}  // namespace

std::unique_ptr<InterestTable> InterestTable::OpenForWriting(const std::string& path,
                                                             int* spaceError) {
    // Made anew where there is nothing; a file already there was made by the registry before
    // this one (the supervisor started this one again), whose counts stay.
    if (spaceError != nullptr) {
        *spaceError = 0;
    }
    bool fresh = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        fresh = false;
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        Log(LogLevel::Error, "registry: cannot open the table of subscriptions %s: %s",
            path.c_str(), std::strerror(errno));
        return nullptr;
    }
    // Its mode whatever the umask: root's handles read only a table nobody else may write.
    if (fresh && ::fchmod(fd, 0600) != 0) {
        Log(LogLevel::Error, "registry: cannot set the mode of the table of subscriptions %s: %s",
            path.c_str(), std::strerror(errno));
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    // A table taken over is given its space too (one an older registry made may have holes);
    // one of another size is left as it is, for Map to refuse.
    struct stat info {};
    const bool sized = ::fstat(fd, &info) == 0 && info.st_size == off_t(kBytes);
    if (const int error = fresh || sized ? GiveSpace(fd) : 0) {
        Log(LogLevel::Error,
            "registry: cannot give the table of subscriptions %s its %zu bytes: %s", path.c_str(),
            kBytes, std::strerror(error));
        if (spaceError != nullptr) {
            *spaceError = error;
        }
        ::close(fd);
        if (fresh) {
            ::unlink(path.c_str());
        }
        return nullptr;
    }
    return Map(fd, path, true, fresh);
}

std::unique_ptr<InterestTable> InterestTable::OpenForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log(LogLevel::Debug, "no table of subscriptions at %s (%s): every copy goes out",
            path.c_str(), std::strerror(errno));
        return nullptr;
    }
    return Map(fd, path, false, false);
}

std::unique_ptr<InterestTable> InterestTable::Map(int fd, const std::string& path, bool writable,
                                                  bool fresh) {
    // Only root may change the table's size (a mapping of a file cut short faults on reading).
    struct stat info {};
    const bool sound = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
                       (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size == off_t(kBytes);
    void* mapped = sound ? ::mmap(nullptr, kBytes, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                                  MAP_SHARED, fd, 0)
                         : MAP_FAILED;
    ::close(fd);
    if (mapped == MAP_FAILED) {
        Log(writable ? LogLevel::Error : LogLevel::Debug,
            "the table of subscriptions %s is not a root-owned file of %zu bytes only root may "
            "write: every copy goes out",
            path.c_str(), kBytes);
        return nullptr;
    }
    auto* table = static_cast<Layout*>(mapped);
    if (fresh) {
        table->version = kVersion;
        std::atomic_ref<uint32_t>(table->magic).store(kMagic, std::memory_order_release);
    } else if (std::atomic_ref<uint32_t>(table->magic).load(std::memory_order_acquire) != kMagic ||
               table->version != kVersion) {
        Log(writable ? LogLevel::Error : LogLevel::Debug,
            "the table of subscriptions %s is of another kind or version: every copy goes out",
            path.c_str());
        ::munmap(mapped, kBytes);
        return nullptr;
    }
    return std::unique_ptr<InterestTable>(new InterestTable(table));
}

InterestTable::~InterestTable() {
    ::munmap(table_, kBytes);
}

bool InterestTable::Wanted(std::string_view name) const {
    // Loads that pair with the registry's changes made before it answered the subscriber, so a
    // message published after that subscriber's subscribe returned sees its count.
    const auto load = [](uint32_t& counter) {
        return std::atomic_ref<uint32_t>(counter).load(std::memory_order_acquire);
    };
    return load(table_->lost) != 0 || load(table_->every) != 0 ||
           load(table_->slots[SlotOf(name)]) != 0;
}

void InterestTable::Change(uint32_t& counter, int64_t by) {
    // Only the registry writes, on one thread; release pairs with Wanted's acquire.
    std::atomic_ref<uint32_t> value(counter);
    const int64_t now = value.load(std::memory_order_relaxed);
    value.store(uint32_t(std::clamp<int64_t>(now + by, 0, UINT32_MAX)), std::memory_order_release);
}

size_t InterestRecords::Key(std::string_view name) {
    return name.empty() || name.size() > kMaxNameBytes ? InterestTable::kSlots
                                                       : InterestTable::SlotOf(name);
}

void InterestRecords::Add(const std::string& connection, std::string_view name) {
    auto it = records_.find(connection);
    if (it == records_.end()) {
        if (departed_.count(connection) != 0) {
            return;  // sent before its connection left, read after the notice
        }
        if (records_.size() >= kMaxConnections) {
            table_.Add(InterestTable::kSlots);  // counted for good: no record to take it back
            return;
        }
        it = records_.emplace(connection, Record{}).first;
    }
    Record& record = it->second;
    const size_t key = Key(name);
    if (key != InterestTable::kSlots) {
        auto slot = record.slots.find(key);
        if (slot != record.slots.end() || record.slots.size() < kMaxSlotsPerConnection) {
            ++record.slots[key];
            table_.Add(key);
            return;
        }
    }
    ++record.every;
    table_.Add(InterestTable::kSlots);
}

void InterestRecords::Remove(const std::string& connection, std::string_view name) {
    auto it = records_.find(connection);
    if (it == records_.end()) {
        return;
    }
    Record& record = it->second;
    const size_t key = Key(name);
    if (key == InterestTable::kSlots) {
        if (record.every > 0) {
            --record.every;
            table_.Remove(InterestTable::kSlots);
        }
    } else if (auto slot = record.slots.find(key); slot != record.slots.end()) {
        // (A name counted as every name, beyond the bound, stays counted until the connection
        // leaves.)
        table_.Remove(key);
        if (--slot->second == 0) {
            record.slots.erase(slot);
        }
    }
    if (record.slots.empty() && record.every == 0) {
        records_.erase(it);
    }
}

void InterestRecords::Departed(const std::string& connection) {
    if (departed_.insert(connection).second) {
        departedOrder_.push_back(connection);
        if (departedOrder_.size() > kMaxDepartedKept) {
            departed_.erase(departedOrder_.front());
            departedOrder_.pop_front();
        }
    }
    auto it = records_.find(connection);
    if (it == records_.end()) {
        return;
    }
    for (const auto& [slot, count] : it->second.slots) {
        table_.Remove(slot, count);
    }
    table_.Remove(InterestTable::kSlots, it->second.every);
    records_.erase(it);
}

}  // namespace tidewire

#include "PolicyCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "DataFiles.h"
#include "Json.h"

namespace marl {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A file changed less than this long ago is read but not kept.
constexpr time_t kSettleSeconds = 2;
// A kept policy is read again after this long at the latest.
constexpr std::chrono::seconds kMaxAge{60};
// Few applications have policies; the oldest kept one gives way beyond this.
constexpr size_t kMaxEntries = 32;

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

// The file's stamp, or nothing when it cannot be taken (no file: nothing is kept for it).
std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct Clock {
    std::mutex lock;
    std::function<timespec()> now;
};

Clock& TestClock() {
    static Clock clock;
    return clock;
}

timespec WallNow() {
    Clock& clock = TestClock();
    {
        std::lock_guard<std::mutex> guard(clock.lock);
        if (clock.now) {
            return clock.now();
        }
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Whether the time lies at least the settle time before now (a time ahead of the clock never
// does).
bool SettledAt(const timespec& time, const timespec& now) {
    const time_t settledAt = time.tv_sec + kSettleSeconds;
    return settledAt < now.tv_sec || (settledAt == now.tv_sec && time.tv_nsec <= now.tv_nsec);
}

struct Entry {
    std::string path;
    uid_t user = 0;
    FileStamp stamp;
    SteadyClock::time_point readAt;
    std::shared_ptr<const rapidjson::Document> policy;
};

// Owned by this library: it goes with the library when its last client unloads it.
struct Kept {
    std::mutex lock;
    std::vector<Entry> entries;
};

Kept& KeptPolicies() {
    static Kept kept;
    return kept;
}

}  // namespace

void SetPolicyCacheClockForTesting(std::function<timespec()> now) {
    Clock& clock = TestClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    clock.now = std::move(now);
}

Status ReadPolicyDocument(const std::string& appId,
                          std::shared_ptr<const rapidjson::Document>& policy) {
    policy.reset();
    Status status = ValidateAppId(appId);
    std::string path;
    if (status.ok()) {
        status = DataPath("policy/" + appId + ".json", path);
    }
    if (!status.ok()) {
        return status;
    }
    const uid_t user = ::geteuid();
    // Taken before the read: a change after it shows as a different stamp on the next read.
    const std::optional<FileStamp> stamp = StampOf(path);
    const SteadyClock::time_point now = SteadyClock::now();
    Kept& kept = KeptPolicies();
    if (stamp) {
        std::lock_guard<std::mutex> guard(kept.lock);
        for (const Entry& entry : kept.entries) {
            if (entry.path == path && entry.user == user) {
                if (entry.stamp == *stamp && now - entry.readAt < kMaxAge) {
                    policy = entry.policy;
                    return Status::Ok();
                }
                break;
            }
        }
    }
    std::optional<std::string> text;
    status = ReadFileText(path, text);
    if (!status.ok() || !text) {
        return status;
    }
    auto document = std::make_shared<rapidjson::Document>();
    status = ParseJson(*text, "stored policy", *document);
    if (!status.ok()) {
        return status;
    }
    policy = document;
    const timespec wallNow = WallNow();
    if (stamp && SettledAt(stamp->modified, wallNow) && SettledAt(stamp->changed, wallNow)) {
        std::lock_guard<std::mutex> guard(kept.lock);
        std::erase_if(kept.entries,
                      [&](const Entry& entry) { return entry.path == path && entry.user == user; });
        if (kept.entries.size() >= kMaxEntries) {
            kept.entries.erase(kept.entries.begin());
        }
        kept.entries.push_back(Entry{path, user, *stamp, now, policy});
    }
    return Status::Ok();
}

}  // namespace marl

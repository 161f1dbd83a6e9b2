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
    std::shared_ptr<const std::string> text;
    // Parsed on the first read that asks for it (under the lock).
    std::shared_ptr<const rapidjson::Document> parsed;
};

// Owned by this library: it goes with the library when its last client unloads it.
struct Kept {
    std::mutex lock;
    std::vector<Entry> entries;
};

Kept& KeptDocuments() {
    static Kept kept;
    return kept;
}

Entry* FindLocked(Kept& kept, const std::string& path, uid_t user) {
    for (Entry& entry : kept.entries) {
        if (entry.path == path && entry.user == user) {
            return &entry;
        }
    }
    return nullptr;
}

// The file's text, from the kept copy while the file is unchanged; the entry's parsed form
// when asked for and already made. nullptr (and success) when there is no file.
Status ReadText(const std::string& path, std::shared_ptr<const std::string>& text,
                std::shared_ptr<const rapidjson::Document>* parsed) {
    text.reset();
    const uid_t user = ::geteuid();
    // Taken before the read: a change after it shows as a different stamp on the next read.
    const std::optional<FileStamp> stamp = StampOf(path);
    const SteadyClock::time_point now = SteadyClock::now();
    Kept& kept = KeptDocuments();
    if (stamp) {
        std::lock_guard<std::mutex> guard(kept.lock);
        const Entry* entry = FindLocked(kept, path, user);
        if (entry != nullptr && entry->stamp == *stamp && now - entry->readAt < kMaxAge) {
            text = entry->text;
            if (parsed != nullptr) {
                *parsed = entry->parsed;
            }
            return Status::Ok();
        }
    }
    std::optional<std::string> read;
    Status status = ReadFileText(path, read);
    if (!status.ok() || !read) {
        return status;
    }
    text = std::make_shared<const std::string>(std::move(*read));
    const timespec wallNow = WallNow();
    if (stamp && SettledAt(stamp->modified, wallNow) && SettledAt(stamp->changed, wallNow)) {
        std::lock_guard<std::mutex> guard(kept.lock);
        std::erase_if(kept.entries,
                      [&](const Entry& entry) { return entry.path == path && entry.user == user; });
        if (kept.entries.size() >= kMaxEntries) {
            kept.entries.erase(kept.entries.begin());
        }
        kept.entries.push_back(Entry{path, user, *stamp, now, text, nullptr});
    }
    return Status::Ok();
}

}  // namespace

void SetPolicyCacheClockForTesting(std::function<timespec()> now) {
    Clock& clock = TestClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    clock.now = std::move(now);
}

Status ReadKeptText(const std::string& relative, std::shared_ptr<const std::string>& text) {
    text.reset();
    std::string path;
    const Status status = DataPath(relative, path);
    return status.ok() ? ReadText(path, text, nullptr) : status;
}

Status ReadKeptJson(const std::string& relative, const char* what,
                    std::shared_ptr<const rapidjson::Document>& document) {
    document.reset();
    std::string path;
    Status status = DataPath(relative, path);
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const rapidjson::Document> parsed;
    if (status.ok()) {
        status = ReadText(path, text, &parsed);
    }
    if (!status.ok() || !text || parsed) {
        document = std::move(parsed);
        return status;
    }
    auto made = std::make_shared<rapidjson::Document>();
    status = ParseJson(*text, what, *made);
    if (!status.ok()) {
        return status;
    }
    document = made;
    // The kept entry (if this text was kept) takes the parsed form for the next reads.
    Kept& kept = KeptDocuments();
    std::lock_guard<std::mutex> guard(kept.lock);
    if (Entry* entry = FindLocked(kept, path, ::geteuid());
        entry != nullptr && entry->text == text) {
        entry->parsed = document;
    }
    return Status::Ok();
}

Status ReadPolicyDocument(const std::string& appId,
                          std::shared_ptr<const rapidjson::Document>& policy) {
    policy.reset();
    std::string relative;
    const Status status = AppDocumentFile(AppDocument::Policy, appId, relative);
    return status.ok() ? ReadKeptJson(relative, "stored policy", policy) : status;
}

}  // namespace marl

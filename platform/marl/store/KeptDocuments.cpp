#include "KeptDocuments.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "DataFiles.h"
#include "Json.h"
#include "file/FileStamp.h"

namespace marl {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Few applications have documents; the oldest kept one gives way beyond this.
constexpr size_t kMaxEntries = 32;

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

struct Entry {
    std::string path;
    uid_t user = 0;
    win32::FileStamp stamp;
    SteadyClock::time_point readAt;
    std::shared_ptr<const std::string> text;
    // The parsed form, attached by the first read that parses this text.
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
Status ReadText(const std::string& path, uid_t user, std::shared_ptr<const std::string>& text,
                std::shared_ptr<const rapidjson::Document>* parsed) {
    text.reset();
    // Taken before the read: a change after it shows as a different stamp on the next read.
    // Only a regular file is kept (nothing is kept for a missing one).
    const win32::FileStamp stamp = win32::StampOfFile(path);
    const bool keepable = stamp.exists && stamp.regular;
    const SteadyClock::time_point now = SteadyClock::now();
    Kept& kept = KeptDocuments();
    if (keepable) {
        std::lock_guard<std::mutex> guard(kept.lock);
        const Entry* entry = FindLocked(kept, path, user);
        if (entry != nullptr && win32::SameFileState(entry->stamp, stamp, true) &&
            now - entry->readAt < win32::kStampMaxAge) {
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
    if (keepable && win32::SettledBy(stamp.modified, wallNow) &&
        win32::SettledBy(stamp.changed, wallNow)) {
        std::lock_guard<std::mutex> guard(kept.lock);
        std::erase_if(kept.entries,
                      [&](const Entry& entry) { return entry.path == path && entry.user == user; });
        if (kept.entries.size() >= kMaxEntries) {
            kept.entries.erase(kept.entries.begin());
        }
        kept.entries.push_back(Entry{path, user, stamp, now, text, nullptr});
    }
    return Status::Ok();
}

}  // namespace

void SetKeptDocumentsClockForTesting(std::function<timespec()> now) {
    Clock& clock = TestClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    clock.now = std::move(now);
}

Status ReadKeptText(const std::string& relative, std::shared_ptr<const std::string>& text) {
    text.reset();
    std::string path;
    const Status status = DataPath(relative, path);
    return status.ok() ? ReadText(path, ::geteuid(), text, nullptr) : status;
}

Status ReadKeptJson(const std::string& relative, const char* what,
                    std::shared_ptr<const rapidjson::Document>& document) {
    document.reset();
    std::string path;
    Status status = DataPath(relative, path);
    const uid_t user = ::geteuid();
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const rapidjson::Document> parsed;
    if (status.ok()) {
        status = ReadText(path, user, text, &parsed);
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
    if (Entry* entry = FindLocked(kept, path, user); entry != nullptr && entry->text == text) {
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

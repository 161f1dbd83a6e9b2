#include "com/ServerLookupCache.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "file/FileStamp.h"
#include "registry/Database.h"
#include "winerror.h"

namespace win32 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Classes activated in one process are few; past this the memory starts over.
constexpr size_t kMaxEntries = 64;

// The store's write-ahead log is stamped without opening it (a descriptor of the process closed
// on it would drop the registry connections' record locks). The registry keeps its database in
// WAL mode: every committed change is written to the log, and a log that is removed or made anew
// shows as another file. The change time is left out: the database library hands the log to the
// database's owner when a root process opens it, which changes that time without changing the
// registry.
bool SameLog(const FileStamp& a, const FileStamp& b) {
    return SameFileState(a, b, false);
}

// Whether the log exists and was last written long enough ago. Without a log nothing is kept:
// the store is not in use or not there at all.
bool Settled(const FileStamp& stamp) {
    if (!stamp.exists) {
        return false;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return SettledBy(stamp.modified, now);
}

struct Entry {
    // The machine root as named in the environment, and the log of its registry.
    std::string root;
    std::string logPath;
    uid_t user = 0;
    CLSID clsid{};
    FileStamp stamp;
    SteadyClock::time_point readAt;
    Result<std::string> server;
};

std::mutex g_cacheMutex;
std::vector<Entry> g_entries;

bool Keepable(const Result<std::string>& answer) {
    return answer.ok() || answer.error == ERROR_FILE_NOT_FOUND ||
           answer.error == ERROR_PATH_NOT_FOUND;
}

bool Matches(const Entry& entry, const char* root, uid_t user, REFCLSID clsid) {
    return entry.user == user && IsEqualCLSID(entry.clsid, clsid) && entry.root == root;
}

}  // namespace

Result<std::string> CachedServerLookup(REFCLSID clsid,
                                       const std::function<Result<std::string>(REFCLSID)>& lookUp) {
    const char* root = std::getenv("ZEL_MACHINE_ROOT");
    if (root == nullptr) {
        return lookUp(clsid);
    }
    const uid_t user = ::geteuid();
    const SteadyClock::time_point now = SteadyClock::now();
    std::string logPath;
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        for (const Entry& entry : g_entries) {
            if (Matches(entry, root, user, clsid)) {
                logPath = entry.logPath;
                break;
            }
        }
    }
    if (logPath.empty()) {
        const Result<std::string> database = registry::RegistryDatabasePath();
        if (!database.ok()) {
            return lookUp(clsid);
        }
        logPath = database.value + "-wal";
    }
    // The stamp is taken before the registry is read: a change committed after it changes the
    // log and so the stamp the next activation sees.
    const FileStamp stamp = StampOfFile(logPath);
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        for (const Entry& entry : g_entries) {
            if (Matches(entry, root, user, clsid) && SameLog(entry.stamp, stamp) &&
                now - entry.readAt < kStampMaxAge) {
                return entry.server;
            }
        }
    }
    Result<std::string> answer = lookUp(clsid);
    const bool keep = Keepable(answer) && Settled(stamp);
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    std::erase_if(g_entries, [&](const Entry& entry) { return Matches(entry, root, user, clsid); });
    if (keep) {
        if (g_entries.size() >= kMaxEntries) {
            g_entries.clear();
        }
        g_entries.push_back(Entry{root, logPath, user, clsid, stamp, now, answer});
    }
    return answer;
}

}  // namespace win32

#include "etw/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/UniqueFd.h"
#include "etw/SessionFiles.h"
#include "file/FdIo.h"

namespace win32::etw {
namespace {

constexpr uint32_t kRecordMagic = 0x5456455Au;  // "ZEVT"
// A session's file (provider, level, flags, state) is read by the providers of every process;
// its event file is its owner's alone.
constexpr mode_t kSessionFileMode = 0644;
constexpr mode_t kEventFileMode = 0600;
// A session file holds five short lines.
constexpr uint64_t kMaxSessionFileBytes = 4096;
// An event file the layer wrote ends at most a record per process past its bound: one larger
// than this is not read.
constexpr uint64_t kMaxReadEventFileBytes = 2 * kMaxEventFileBytes;

// What one event file of a session holds before the session drops or turns it: a ring's half,
// within the bound of every event file.
uint64_t EventFileBound(const SessionInfo& info) {
    return info.ringBytes == 0 ? kMaxEventFileBytes
                               : std::min(info.ringBytes / 2, kMaxEventFileBytes);
}

std::string SessionFile(const std::string& folder, uint32_t id) {
    return folder + "/" + std::to_string(id) + ".session";
}

std::string EventFile(const std::string& folder, uint32_t id) {
    return folder + "/" + std::to_string(id) + ".events";
}

bool Missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A ring session's older half.
std::string OlderEventFile(const std::string& folder, uint32_t id) {
    return EventFile(folder, id) + ".old";
}

DWORD WriteSessionFile(const std::string& folder, const SessionInfo& info) {
    std::ostringstream text;
    text << "provider=" << GuidText(info.provider) << "\n"
         << "level=" << static_cast<unsigned>(info.level) << "\n"
         << "flags=" << info.flags << "\n"
         << "state=" << (info.active ? "started" : "stopped") << "\n";
    if (info.ringBytes != 0) {
        text << "ring=" << info.ringBytes << "\n";
    }
    const std::string body = text.str();
    // Written to a temporary name and renamed, so watchers never read half a file. The
    // temporary file is made afresh (never through a link left at its name) with the session
    // file's mode: every provider reads it, only its owner writes it.
    const std::string tmp = folder + "/." + std::to_string(info.id) + ".tmp";
    ::unlink(tmp.c_str());
    auto made = CreateNewFile(tmp, kSessionFileMode);
    if (!made.ok()) {
        return made.error;
    }
    UniqueFd fd(made.value);
    if (const DWORD written = WriteAll(fd.get(), body.data(), body.size());
        written != ERROR_SUCCESS) {
        ::unlink(tmp.c_str());
        return written;
    }
    fd.reset();
    if (::rename(tmp.c_str(), SessionFile(folder, info.id).c_str()) != 0) {
        const DWORD err = Win32ErrorFromErrno(errno);
        ::unlink(tmp.c_str());
        return err;
    }
    return ERROR_SUCCESS;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
bool GetU32(const std::vector<uint8_t>& in, size_t& pos, uint32_t* v) {
    if (pos + 4 > in.size())
        return false;
    *v = 0;
    for (int i = 0; i < 4; ++i)
        *v |= static_cast<uint32_t>(in[pos + i]) << (8 * i);
    pos += 4;
    return true;
}
bool GetU64(const std::vector<uint8_t>& in, size_t& pos, uint64_t* v) {
    if (pos + 8 > in.size())
        return false;
    *v = 0;
    for (int i = 0; i < 8; ++i)
        *v |= static_cast<uint64_t>(in[pos + i]) << (8 * i);
    pos += 8;
    return true;
}
bool GetBytes(const std::vector<uint8_t>& in, size_t& pos, size_t n, std::vector<uint8_t>* out) {
    if (pos + n > in.size())
        return false;
    out->assign(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n));
    pos += n;
    return true;
}

// The caller's own event file, open for appending: never through a link, a pipe or another
// user's file.
Result<int> OpenAppending(const std::string& path) {
    auto opened = OpenSessionFile(path, true);
    if (!opened.ok()) {
        return opened;
    }
    const int flags = ::fcntl(opened.value, F_GETFL);
    if (flags < 0 || ::fcntl(opened.value, F_SETFL, flags | O_APPEND) != 0) {
        const DWORD error = Win32ErrorFromErrno(errno);
        ::close(opened.value);
        return Result<int>::Fail(error);
    }
    return opened;
}

// Turns a ring whose event file (`full`, open, `was` its status) passed its bound. The processes
// that append to the session turn it one at a time, holding the full file's lock (only the
// session's owner may open the file to take it): a process that waited finds the file turned
// and moves nothing. The older half's space goes to the new event file at once, so the ring
// keeps the disk it took when it started.
void TurnRing(const std::string& folder, const SessionInfo& info, int full,
              const struct stat& was) {
    if (RetryOnEintr([&] { return ::flock(full, LOCK_EX); }) != 0) {
        return;
    }
    const std::string path = EventFile(folder, info.id);
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_ino != was.st_ino || now.st_dev != was.st_dev ||
        ::rename(path.c_str(), OlderEventFile(folder, info.id).c_str()) != 0) {
        ::flock(full, LOCK_UN);
        return;
    }
    auto made = CreateNewFile(path, kEventFileMode);
    if (made.ok()) {
        // On a disk another writer filled meanwhile, the events still go as far as it lets them.
        (void)ReserveSpace(made.value, EventFileBound(info));
        ::close(made.value);
    }
    ::flock(full, LOCK_UN);
}

}  // namespace

std::string GuidText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

bool ParseGuidText(const std::string& text, GUID* guid) {
    std::string t = text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
        t = t.substr(1, 36);
    }
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') {
        return false;
    }
    auto hex = [&](size_t pos, size_t n, uint64_t* out) {
        *out = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = t[pos + i];
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else
                return false;
            *out = (*out << 4) | static_cast<uint64_t>(v);
        }
        return true;
    };
    uint64_t v;
    if (!hex(0, 8, &v))
        return false;
    guid->Data1 = static_cast<uint32_t>(v);
    if (!hex(9, 4, &v))
        return false;
    guid->Data2 = static_cast<uint16_t>(v);
    if (!hex(14, 4, &v))
        return false;
    guid->Data3 = static_cast<uint16_t>(v);
    const size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!hex(pos[i], 2, &v))
            return false;
        guid->Data4[i] = static_cast<uint8_t>(v);
    }
    return true;
}

Result<std::string> SessionFolder() {
    return CheckedSessionFolder();
}

namespace {

// A ring session's space, taken while the disk has room: its event file's bound ahead of it,
// and an empty older half holding as much, whose space the first turn of the ring hands on.
// A session of no ring takes its space as it goes.
DWORD ReserveRing(const std::string& folder, const SessionInfo& info, int events) {
    if (info.ringBytes == 0) {
        return ERROR_SUCCESS;
    }
    const uint64_t bound = EventFileBound(info);
    if (const DWORD reserved = ReserveSpace(events, bound); reserved != ERROR_SUCCESS) {
        return reserved;
    }
    const std::string older = OlderEventFile(folder, info.id);
    ::unlink(older.c_str());  // a session of this id before, removed in part
    auto made = CreateNewFile(older, kEventFileMode);
    if (!made.ok()) {
        return made.error;
    }
    const UniqueFd fd(made.value);
    return ReserveSpace(fd.get(), bound);
}

}  // namespace

Result<uint32_t> StartSession(const GUID& provider, uint8_t level, uint32_t flags,
                              uint64_t ringBytes) {
    if (ringBytes != 0 && ringBytes < kMinRingBytes) {
        return Result<uint32_t>::Fail(ERROR_INVALID_PARAMETER);
    }
    auto folder = SessionFolder();
    if (!folder.ok()) {
        return Result<uint32_t>::Fail(folder.error);
    }
    // An id is claimed by creating its event file exclusively, so two tools never start the
    // same session number; no shared lock file is needed (another user could hold one).
    uint32_t id = 1;
    for (const auto& s : ListSessions()) {
        id = std::max(id, s.id + 1);
    }
    // The events hold what the providers sent, other users' requests among them: the session's
    // owner alone reads them, whatever the umask.
    UniqueFd ev;
    for (int attempt = 0; attempt < 1000 && !ev.valid(); ++attempt, ++id) {
        auto made = CreateNewFile(EventFile(folder.value, id), kEventFileMode);
        if (!made.ok() && made.error != ERROR_FILE_EXISTS) {
            return Result<uint32_t>::Fail(made.error);
        }
        ev.reset(made.ok() ? made.value : -1);
    }
    if (!ev.valid()) {
        return Result<uint32_t>::Fail(ERROR_ALREADY_EXISTS);
    }
    --id;
    SessionInfo info;
    info.id = id;
    info.provider = provider;
    info.level = level;
    info.flags = flags;
    info.active = true;
    info.ringBytes = ringBytes;
    // The event file exists before any provider can learn of the session.
    DWORD err = ReserveRing(folder.value, info, ev.get());
    if (err == ERROR_SUCCESS) {
        err = WriteSessionFile(folder.value, info);
    }
    if (err != ERROR_SUCCESS) {
        ::unlink(OlderEventFile(folder.value, id).c_str());
        ::unlink(EventFile(folder.value, id).c_str());
        return Result<uint32_t>::Fail(err);
    }
    return Result<uint32_t>::Ok(id);
}

DWORD StopSession(uint32_t id) {
    auto folder = SessionFolder();
    if (!folder.ok()) {
        return folder.error;
    }
    auto info = ReadSession(id);
    if (!info.ok()) {
        return info.error;
    }
    info.value.active = false;
    return WriteSessionFile(folder.value, info.value);
}

Result<SessionInfo> ReadSession(uint32_t id) {
    auto folder = SessionFolder();
    if (!folder.ok()) {
        return Result<SessionInfo>::Fail(folder.error);
    }
    // Only a session file of the caller or root is taken: in a process running as root, one root
    // made.
    auto opened = OpenSessionFile(SessionFile(folder.value, id), false);
    if (!opened.ok()) {
        return Result<SessionInfo>::Fail(Missing(opened.error) ? DWORD(ERROR_NOT_FOUND)
                                                               : opened.error);
    }
    const UniqueFd fd(opened.value);
    auto text = ReadUpTo(fd.get(), kMaxSessionFileBytes);
    if (!text.ok()) {
        return Result<SessionInfo>::Fail(text.error);
    }
    std::istringstream in(text.value);
    SessionInfo info;
    info.id = id;
    bool haveGuid = false;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "provider") {
            haveGuid = ParseGuidText(value, &info.provider);
        } else if (key == "level") {
            info.level = static_cast<uint8_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "flags") {
            info.flags = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "state") {
            info.active = value == "started";
        } else if (key == "ring") {
            info.ringBytes = std::strtoull(value.c_str(), nullptr, 10);
        }
    }
    if (!haveGuid) {
        return Result<SessionInfo>::Fail(ERROR_INVALID_DATA);
    }
    return Result<SessionInfo>::Ok(info);
}

std::vector<SessionInfo> ListSessions() {
    std::vector<SessionInfo> out;
    auto folder = SessionFolder();
    if (!folder.ok()) {
        return out;
    }
    DIR* dir = ::opendir(folder.value.c_str());
    if (dir == nullptr) {
        return out;
    }
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const std::string ext = ".session";
        if (name.size() <= ext.size() ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
            continue;
        }
        const std::string digits = name.substr(0, name.size() - ext.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto info = ReadSession(static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10)));
        if (info.ok()) {
            out.push_back(info.value);
        }
    }
    ::closedir(dir);
    return out;
}

DWORD AppendEvent(uint32_t id, const StoredEvent& event) {
    auto folder = SessionFolder();
    if (!folder.ok()) {
        return folder.error;
    }
    std::vector<uint8_t> body;
    PutU32(body, event.pid);
    PutU32(body, event.tid);
    PutU64(body, event.timeNs);
    PutU32(body, static_cast<uint32_t>(event.header.size()));
    body.insert(body.end(), event.header.begin(), event.header.end());
    PutU32(body, static_cast<uint32_t>(event.fields.size()));
    for (const auto& f : event.fields) {
        PutU32(body, static_cast<uint32_t>(f.size()));
        body.insert(body.end(), f.begin(), f.end());
    }
    std::vector<uint8_t> record;
    PutU32(record, kRecordMagic);
    PutU32(record, static_cast<uint32_t>(body.size()));
    record.insert(record.end(), body.begin(), body.end());

    const std::string path = EventFile(folder.value, id);
    auto opened = OpenAppending(path);
    if (!opened.ok()) {
        return opened.error;
    }
    UniqueFd fd(opened.value);
    // A ring session: when the event file passes its bound, it becomes the older half (the
    // previous older half dropped) and a new event file starts. Only a file larger than the
    // smallest ring makes the session file be read.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) + record.size() > kMinRingBytes / 2) {
        auto info = ReadSession(id);
        if (info.ok() && info.value.ringBytes != 0 &&
            static_cast<uint64_t>(st.st_size) + record.size() > EventFileBound(info.value)) {
            TurnRing(folder.value, info.value, fd.get(), st);
            auto fresh = OpenAppending(path);
            if (!fresh.ok()) {
                return fresh.error;
            }
            fd.reset(fresh.value);
        }
    }
    // A full session loses the event. Processes appending side by side may each pass the check
    // once, so the file ends at most a record per process past the bound.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 ||
        static_cast<uint64_t>(status.st_size) + record.size() > kMaxEventFileBytes) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // One record per write to a file opened for appending: the kernel appends each write whole,
    // so records of many processes never interleave. No lock is taken for it.
    const ssize_t n = RetryOnEintr([&] { return ::write(fd.get(), record.data(), record.size()); });
    return n < 0                                     ? Win32ErrorFromErrno(errno)
           : static_cast<size_t>(n) != record.size() ? DWORD(ERROR_WRITE_FAULT)
                                                     : DWORD(ERROR_SUCCESS);
}

Result<std::vector<StoredEvent>> ReadEvents(uint32_t id) {
    auto folder = SessionFolder();
    if (!folder.ok()) {
        return Result<std::vector<StoredEvent>>::Fail(folder.error);
    }
    // A ring session's older half first, when it has one.
    std::vector<uint8_t> data;
    for (const std::string& path :
         {OlderEventFile(folder.value, id), EventFile(folder.value, id)}) {
        const bool older = path != EventFile(folder.value, id);
        auto opened = OpenSessionFile(path, false);
        if (!opened.ok()) {
            if (older && Missing(opened.error)) {
                continue;
            }
            return Result<std::vector<StoredEvent>>::Fail(
                Missing(opened.error) ? DWORD(ERROR_NOT_FOUND) : opened.error);
        }
        const UniqueFd fd(opened.value);
        auto text = ReadUpTo(fd.get(), kMaxReadEventFileBytes);
        if (!text.ok()) {
            return Result<std::vector<StoredEvent>>::Fail(text.error);
        }
        data.insert(data.end(), text.value.begin(), text.value.end());
    }
    std::vector<StoredEvent> events;
    size_t pos = 0;
    while (pos < data.size()) {
        uint32_t magic = 0, length = 0;
        if (!GetU32(data, pos, &magic) || magic != kRecordMagic || !GetU32(data, pos, &length) ||
            pos + length > data.size()) {
            return Result<std::vector<StoredEvent>>::Fail(ERROR_INVALID_DATA);
        }
        const size_t end = pos + length;
        StoredEvent e;
        uint32_t headerLen = 0, count = 0;
        if (!GetU32(data, pos, &e.pid) || !GetU32(data, pos, &e.tid) ||
            !GetU64(data, pos, &e.timeNs) || !GetU32(data, pos, &headerLen) ||
            !GetBytes(data, pos, headerLen, &e.header) || !GetU32(data, pos, &count)) {
            return Result<std::vector<StoredEvent>>::Fail(ERROR_INVALID_DATA);
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t n = 0;
            std::vector<uint8_t> field;
            if (!GetU32(data, pos, &n) || !GetBytes(data, pos, n, &field)) {
                return Result<std::vector<StoredEvent>>::Fail(ERROR_INVALID_DATA);
            }
            e.fields.push_back(std::move(field));
        }
        if (pos != end) {
            return Result<std::vector<StoredEvent>>::Fail(ERROR_INVALID_DATA);
        }
        events.push_back(std::move(e));
    }
    return Result<std::vector<StoredEvent>>::Ok(std::move(events));
}

}  // namespace win32::etw

#include "etw/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/UniqueFd.h"
#include "machine/MachineRoot.h"

namespace win32::etw {
namespace {

constexpr uint32_t kRecordMagic = 0x5456455Au;  // "ZEVT"
// A session's file (provider, level, flags, state) is read by the providers of every process;
// its event file is its owner's alone.
constexpr mode_t kSessionFileMode = 0644;
constexpr mode_t kEventFileMode = 0600;

bool EnsureDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        return true;
    }
    return false;
}

std::string SessionFile(const std::string& folder, uint32_t id) {
    return folder + "/" + std::to_string(id) + ".session";
}

std::string EventFile(const std::string& folder, uint32_t id) {
    return folder + "/" + std::to_string(id) + ".events";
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
    UniqueFd fd(RetryOnEintr([&] {
        return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      kSessionFileMode);
    }));
    if (!fd.valid()) {
        return ERROR_ACCESS_DENIED;
    }
    const ssize_t written =
        RetryOnEintr([&] { return ::write(fd.get(), body.data(), body.size()); });
    if (::fchmod(fd.get(), kSessionFileMode) != 0 || written != static_cast<ssize_t>(body.size())) {
        ::unlink(tmp.c_str());
        return ERROR_WRITE_FAULT;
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
    auto etw = MachinePath("etw");
    if (!etw.ok()) {
        return etw;
    }
    const std::string folder = etw.value + "/sessions";
    if (!EnsureDir(etw.value) || !EnsureDir(folder)) {
        return Result<std::string>::Fail(Win32ErrorFromErrno(errno));
    }
    return Result<std::string>::Ok(folder);
}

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
    int ev = -1;
    for (int attempt = 0; attempt < 1000 && ev < 0; ++attempt, ++id) {
        ev = RetryOnEintr([&] {
            return ::open(EventFile(folder.value, id).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kEventFileMode);
        });
        if (ev < 0 && errno != EEXIST) {
            return Result<uint32_t>::Fail(Win32ErrorFromErrno(errno));
        }
    }
    if (ev < 0) {
        return Result<uint32_t>::Fail(ERROR_ALREADY_EXISTS);
    }
    --id;
    // The events hold what the providers sent, other users' requests among them: the session's
    // owner alone reads them, whatever the umask.
    const bool ownerOnly = ::fchmod(ev, kEventFileMode) == 0;
    ::close(ev);
    if (!ownerOnly) {
        const DWORD err = Win32ErrorFromErrno(errno);
        ::unlink(EventFile(folder.value, id).c_str());
        return Result<uint32_t>::Fail(err);
    }
    SessionInfo info;
    info.id = id;
    info.provider = provider;
    info.level = level;
    info.flags = flags;
    info.active = true;
    info.ringBytes = ringBytes;
    // The event file exists before any provider can learn of the session.
    const DWORD err = WriteSessionFile(folder.value, info);
    if (err != ERROR_SUCCESS) {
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
    std::ifstream in(SessionFile(folder.value, id));
    if (!in) {
        return Result<SessionInfo>::Fail(ERROR_NOT_FOUND);
    }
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
    int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); });
    if (fd < 0) {
        return Win32ErrorFromErrno(errno);
    }
    // A ring session: when the event file passes half the ring, it becomes the older half (the
    // previous older half dropped) and a new event file starts. Only a file larger than the
    // smallest ring makes the session file be read.
    struct stat st {};
    if (::fstat(fd, &st) == 0 &&
        static_cast<uint64_t>(st.st_size) + record.size() > kMinRingBytes / 2) {
        auto info = ReadSession(id);
        if (info.ok() && info.value.ringBytes != 0 &&
            static_cast<uint64_t>(st.st_size) + record.size() > info.value.ringBytes / 2) {
            struct stat now {};
            // Another process may have turned the ring already: only the file still at the
            // name is moved.
            if (::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino &&
                now.st_dev == st.st_dev) {
                ::rename(path.c_str(), OlderEventFile(folder.value, id).c_str());
            }
            const int fresh = RetryOnEintr([&] {
                return ::open(path.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              kEventFileMode);
            });
            if (fresh >= 0) {
                ::fchmod(fresh, kEventFileMode);
                ::close(fresh);
            }
            ::close(fd);
            fd = RetryOnEintr(
                [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW); });
            if (fd < 0) {
                return Win32ErrorFromErrno(errno);
            }
        }
    }
    // A full session loses the event. Processes appending side by side may each pass the check
    // once, so the file ends at most a record per process past the bound.
    struct stat status {};
    if (::fstat(fd, &status) != 0 ||
        static_cast<uint64_t>(status.st_size) + record.size() > kMaxEventFileBytes) {
        ::close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // One record per write to a file opened for appending: the kernel appends each write whole,
    // so records of many processes never interleave. No lock is taken: anyone who can read the
    // file could hold one and stall every provider.
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, record.data(), record.size()); });
    const DWORD err = n < 0                                     ? Win32ErrorFromErrno(errno)
                      : static_cast<size_t>(n) != record.size() ? ERROR_WRITE_FAULT
                                                                : ERROR_SUCCESS;
    ::close(fd);
    return err;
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
        UniqueFd fd(RetryOnEintr(
            [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
        if (!fd.valid()) {
            if (older && errno == ENOENT) {
                continue;
            }
            return Result<std::vector<StoredEvent>>::Fail(
                errno == ENOENT ? ERROR_NOT_FOUND : Win32ErrorFromErrno(errno));
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return Result<std::vector<StoredEvent>>::Fail(ERROR_INVALID_DATA);
        }
        char buffer[65536];
        for (;;) {
            const ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
            if (n < 0) {
                return Result<std::vector<StoredEvent>>::Fail(Win32ErrorFromErrno(errno));
            }
            if (n == 0) {
                break;
            }
            data.insert(data.end(), buffer, buffer + n);
        }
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

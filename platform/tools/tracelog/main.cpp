// tracelog: trace sessions of the emulated machine.
//   tracelog start <provider-guid> [level [flags]]   prints the new session's id
//   tracelog stop <session-id>
//   tracelog list
//   tracelog print <session-id>                      one line per event, decoded
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "etw/sessions.h"
#include "evntrace.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: tracelog start <provider-guid> [level [flags]]\n"
                 "       tracelog stop <session-id>\n"
                 "       tracelog list\n"
                 "       tracelog print <session-id>\n");
    return 2;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Reads the record the system's logger puts in its first data field: ids, counted UTF-16
// texts (16-bit count, no terminator), the line and the message's byte count.
class RecordReader {
public:
    explicit RecordReader(const std::vector<uint8_t>& data) : data_(data) {}
    bool U32(uint32_t* v) { return Raw(v, 4); }
    bool I32(int32_t* v) { return Raw(v, 4); }
    bool U64(uint64_t* v) { return Raw(v, 8); }
    bool Text(std::string* out) {
        uint16_t count = 0;
        if (!Raw(&count, 2) || pos_ + count * 2u > data_.size()) {
            return false;
        }
        std::u16string text(count, u'\0');
        std::memcpy(text.data(), data_.data() + pos_, count * 2u);
        pos_ += count * 2u;
        *out = win32::Utf16ToUtf8Lossy(text);
        return true;
    }
    bool AtEnd() const { return pos_ == data_.size(); }

private:
    bool Raw(void* out, size_t n) {
        if (pos_ + n > data_.size()) {
            return false;
        }
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    const std::vector<uint8_t>& data_;
    size_t pos_ = 0;
};

void PrintEvent(const win32::etw::StoredEvent& e) {
    EVENT_TRACE_HEADER header{};
    std::memcpy(&header, e.header.data(), std::min(e.header.size(), sizeof(header)));
    std::printf("level=%u type=%u version=%u", header.Class.Level, header.Class.Type,
                header.Class.Version);
    bool decoded = false;
    if (e.fields.size() == 2) {
        RecordReader r(e.fields[0]);
        uint32_t pid = 0, tid = 0;
        int32_t line = 0;
        uint64_t length = 0;
        std::string image, file, function, folder, version, log;
        if (r.U32(&pid) && r.U32(&tid) && r.Text(&image) && r.Text(&file) && r.Text(&function) &&
            r.I32(&line) && r.Text(&folder) && r.Text(&version) && r.Text(&log) && r.U64(&length) &&
            r.AtEnd()) {
            std::string text(e.fields[1].begin(), e.fields[1].end());
            while (!text.empty() && text.back() == '\0') {
                text.pop_back();
            }
            std::printf(
                " pid=%u tid=%u image=%s file=%s function=%s line=%d folder=%s version=%s log=%s "
                "length=%llu text=%s",
                pid, tid, image.c_str(), file.c_str(), function.c_str(), line, folder.c_str(),
                version.c_str(), log.c_str(), static_cast<unsigned long long>(length),
                text.c_str());
            decoded = true;
        }
    }
    if (!decoded) {
        std::printf(" pid=%u tid=%u fields=%zu", e.pid, e.tid, e.fields.size());
        for (const auto& f : e.fields) {
            std::printf(" [%zu bytes]", f.size());
        }
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string verb = argv[1];
    unsigned long id = 0;
    if (verb == "start" && argc >= 3 && argc <= 5) {
        GUID provider{};
        unsigned long level = 0, flags = 0;
        if (!win32::etw::ParseGuidText(argv[2], &provider) ||
            (argc >= 4 && !ParseNumber(argv[3], 255, &level)) ||
            (argc == 5 && !ParseNumber(argv[4], 0xFFFFFFFFul, &flags))) {
            return Usage();
        }
        auto started = win32::etw::StartSession(provider, static_cast<uint8_t>(level),
                                                static_cast<uint32_t>(flags));
        if (!started.ok()) {
            std::fprintf(stderr, "tracelog: cannot start a session (error %u)\n", started.error);
            return 1;
        }
        std::printf("%u\n", started.value);
        return 0;
    }
    if (verb == "stop" && argc == 3 && ParseNumber(argv[2], 0xFFFFFFFFul, &id)) {
        const DWORD err = win32::etw::StopSession(static_cast<uint32_t>(id));
        if (err != 0) {
            std::fprintf(stderr, "tracelog: cannot stop session %lu (error %u)\n", id, err);
            return 1;
        }
        return 0;
    }
    if (verb == "list" && argc == 2) {
        for (const auto& s : win32::etw::ListSessions()) {
            std::printf("%u %s level=%u flags=0x%x %s\n", s.id,
                        win32::etw::GuidText(s.provider).c_str(), s.level, s.flags,
                        s.active ? "started" : "stopped");
        }
        return 0;
    }
    if (verb == "print" && argc == 3 && ParseNumber(argv[2], 0xFFFFFFFFul, &id)) {
        auto events = win32::etw::ReadEvents(static_cast<uint32_t>(id));
        if (!events.ok()) {
            std::fprintf(stderr, "tracelog: cannot read session %lu (error %u)\n", id,
                         events.error);
            return 1;
        }
        for (const auto& e : events.value) {
            PrintEvent(e);
        }
        return 0;
    }
    return Usage();
}

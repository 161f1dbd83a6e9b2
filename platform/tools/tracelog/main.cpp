// tracelog: trace sessions of the emulated machine (ZEL_MACHINE_ROOT). See kUsage.
// Exit code: 0 done, 1 failure (its reason on standard error), 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "etw/sessions.h"
#include "evntrace.h"
#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltrace.h"

namespace {

constexpr char kUsage[] =
    "usage: tracelog start zel|<provider-guid> [level [flags]]\n"
    "       tracelog stop <session-id>\n"
    "       tracelog list\n"
    "       tracelog print <session-id>\n"
    "  start  starts a session for a provider and prints its id. \"zel\" is the system's\n"
    "         provider "
    "{E16CA450-55CC-11E0-B8AF-0800200C9A66}"
    ": every process of the machine\n"
    "         that logs sends its log lines to the session. level: 1 (the default) takes\n"
    "         every line, 2 warnings, 3 information, 4 errors, 5 critical ones only.\n"
    "  stop   stops a session (its events stay readable)\n"
    "  list   one line per session: id, provider, level, flags, started or stopped\n"
    "  print  one line per event of a session, decoded\n"
    "  --help this text; --version the tool's version record\n"
    "Sessions live under $ZEL_MACHINE_ROOT/etw/sessions.\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::ToolSpec kTool{.name = "tracelog", .usage = kUsage};

// The level a session takes when none is given: every line.
constexpr unsigned long kDefaultLevel = 1;

int Fail(const std::string& message) {
    return zeltool::Fail(kTool.name, message);
}

std::string ErrorOf(DWORD error) {
    return "error " + zeltool::CodeText(zeltool::CodeKind::Win32, error);
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') {
        return false;
    }
    *out = v;
    return true;
}

// A provider named by the name the tools know or by its GUID.
bool ParseProvider(const std::string& text, GUID* provider) {
    if (text == ZEL_TRACE_PROVIDER_NAME) {
        *provider = ZEL_TRACE_PROVIDER;
        return true;
    }
    return win32::etw::ParseGuidText(text, provider);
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

int Start(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        return zeltool::UsageError(kTool, "start takes a provider and at most a level and flags");
    }
    GUID provider{};
    unsigned long level = kDefaultLevel;
    unsigned long flags = 0;
    if (!ParseProvider(argv[2], &provider)) {
        return zeltool::UsageError(kTool, std::string("not a provider: ") +
                                              zeltool::Shortened(argv[2]) +
                                              " (zel, or a GUID in braces)");
    }
    if (argc >= 4 && !ParseNumber(argv[3], 255, &level)) {
        return zeltool::UsageError(kTool, std::string("not a level from 0 to 255: ") + argv[3]);
    }
    if (argc == 5 && !ParseNumber(argv[4], 0xFFFFFFFFul, &flags)) {
        return zeltool::UsageError(kTool, std::string("not 32-bit flags: ") + argv[4]);
    }
    if (!zeltool::CheckMachineRoot(kTool.name)) {
        return zeltool::kExitFailure;
    }
    auto started = win32::etw::StartSession(provider, static_cast<uint8_t>(level),
                                            static_cast<uint32_t>(flags));
    if (!started.ok()) {
        return Fail("cannot start a session: " + ErrorOf(started.error));
    }
    std::printf("%u\n", started.value);
    return 0;
}

// The session id argument of stop and print (print only reads: it needs a machine that is one).
bool SessionId(int argc, char** argv, unsigned long* id, int* exit) {
    if (argc != 3) {
        *exit = zeltool::UsageError(kTool, std::string(argv[1]) + " takes one session id");
        return false;
    }
    if (!ParseNumber(argv[2], 0xFFFFFFFFul, id)) {
        *exit = zeltool::UsageError(
            kTool, std::string("not a session id: ") + zeltool::Shortened(argv[2]));
        return false;
    }
    const bool reads = std::string(argv[1]) == "print";
    if (!(reads ? zeltool::CheckMachine(kTool.name) : zeltool::CheckMachineRoot(kTool.name))) {
        *exit = zeltool::kExitFailure;
        return false;
    }
    return true;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        return zeltool::UsageError(kTool, "no verb given");
    }
    const std::string verb = argv[1];
    unsigned long id = 0;
    int exit = 0;
    if (verb == "start") {
        return Start(argc, argv);
    }
    if (verb == "stop") {
        if (!SessionId(argc, argv, &id, &exit)) {
            return exit;
        }
        const DWORD err = win32::etw::StopSession(static_cast<uint32_t>(id));
        if (err != 0) {
            return Fail("cannot stop session " + std::to_string(id) + ": " + ErrorOf(err));
        }
        return 0;
    }
    if (verb == "list") {
        if (argc != 2) {
            return zeltool::UsageError(kTool, "list takes no arguments");
        }
        if (!zeltool::CheckMachine(kTool.name)) {
            return zeltool::kExitFailure;
        }
        for (const auto& s : win32::etw::ListSessions()) {
            std::printf("%u %s level=%u flags=0x%x %s\n", s.id,
                        win32::etw::GuidText(s.provider).c_str(), s.level, s.flags,
                        s.active ? "started" : "stopped");
        }
        return 0;
    }
    if (verb == "print") {
        if (!SessionId(argc, argv, &id, &exit)) {
            return exit;
        }
        auto events = win32::etw::ReadEvents(static_cast<uint32_t>(id));
        if (!events.ok()) {
            return Fail("cannot read session " + std::to_string(id) + ": " + ErrorOf(events.error));
        }
        for (const auto& e : events.value) {
            PrintEvent(e);
        }
        return 0;
    }
    return zeltool::UsageError(kTool, "unknown verb " + zeltool::Shortened(verb));
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}

// tracelog: trace sessions of the emulated machine (ZEL_MACHINE_ROOT). See kUsage.
// Exit code: 0 done, 1 failure (its reason on standard error), 2 usage.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "EnvironmentMask.h"
#include "ExpectedErrors.h"

#include "base/text.h"
#include "etw/sessions.h"
#include "evntrace.h"
#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltrace.h"

namespace {

constexpr char kUsage[] =
    "usage: tracelog start zel|<provider-guid> [level [flags]] [--ring MiB]\n"
    "       tracelog stop <session-id>\n"
    "       tracelog list\n"
    "       tracelog print <session-id> [--level N] [--image NAME] [--since WHEN]\n"
    "  start  starts a session for a provider and prints its id. \"zel\" is the system's\n"
    "         provider "
    "{E16CA450-55CC-11E0-B8AF-0800200C9A66}"
    ": every process of the machine\n"
    "         that logs sends its log lines to the session. level: 1 (the default) takes\n"
    "         every line, 2 warnings, 3 information, 4 errors, 5 critical ones only\n"
    "         (information lines at every level); no other level is taken.\n"
    "         --ring MiB keeps the newest events only, about that many MiB (1 to 1024;\n"
    "         at most 128 are kept): the older half is dropped as the newer fills (the\n"
    "         machine's always-on session). The ring's disk is taken when it starts, so it\n"
    "         still records when the disk has filled up since\n"
    "  stop   stops a session (its events stay readable)\n"
    "  list   one line per session: id, provider, level, flags, started or stopped\n"
    "  print  one line per event of a session, decoded: its time (UTC), then the event;\n"
    "         a code an operator meets gets its text (\"[codes: ...]\"), the sequencer's\n"
    "         environment word its checks' names (\"[environment: ...]\"); an error every\n"
    "         ordinary run logs (an absent optional option or policy item, a first run's\n"
    "         empty cache, a legacy cadence run) is marked \"[Error, expected]\". --level N keeps\n"
    "         levels N and above, --image NAME one program's lines, --since WHEN the lines\n"
    "         from then on: 30s, 15m, 2h or 1d ago, or a UTC time YYYY-MM-DDTHH:MM:SS\n"
    "  --help this text; --version the tool's version record\n"
    "Sessions live under $ZEL_MACHINE_ROOT/etw/sessions.\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptions[] = {
    {"--ring", true}, {"--level", true}, {"--image", true}, {"--since", true}};

constexpr zeltool::ToolSpec kTool{.name = "tracelog", .usage = kUsage, .options = kOptions};

// The level a session takes when none is given: every line.
constexpr unsigned long kDefaultLevel = 1;
// The system's most severe level (critical).
constexpr unsigned long kHighestLevel = 5;

int Fail(const std::string& message) {
    return zeltool::Fail(kTool.name, message);
}

std::string ErrorOf(DWORD error) {
    return "error " + zeltool::CodeText(zeltool::CodeKind::Win32, error);
}

// A number in decimal, or in hexadecimal after "0x" (the flags of a provider): digits only, so
// no sign or blank around it.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    // text[1] is read only when text[0] is '0', so an empty text or a one-character text stops at
    // its terminator.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    // The first digit is checked by hand because strtoul would accept leading blanks and a sign:
    // "-1" and " 7" fail here, and so does "0x" with no hex digit after it.
    if (!std::isxdigit(static_cast<unsigned char>(digits[0])) ||
        (!hex && (digits[0] < '0' || digits[0] > '9'))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(digits, &end, hex ? 16 : 10);
    // errno catches values beyond unsigned long, *end rejects trailing characters, and max bounds
    // the rest: with max 255, "0x1F" gives 31 and "300" is refused.
    if (errno != 0 || end == digits || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// A provider named by the name the tools know or by its GUID.
bool ParseProvider(const std::string& text, GUID* provider) {
    // The provider name the tools know maps to the system's provider; any other text must be GUID
    // text.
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
    // The reader holds a reference to the vector, so it must not outlive the event whose field it
    // reads.
    explicit RecordReader(const std::vector<uint8_t>& data) : data_(data) {}
    bool U32(uint32_t* v) { return Raw(v, 4); }
    bool I32(int32_t* v) { return Raw(v, 4); }
    bool U64(uint64_t* v) { return Raw(v, 8); }
    bool Text(std::string* out) {
        uint16_t count = 0;
        // The 16-bit count allows at most 131070 bytes of text; a count that runs past the data
        // fails, and the caller then gives up on the whole record.
        if (!Raw(&count, 2) || pos_ + count * 2u > data_.size()) {
            return false;
        }
        std::u16string text(count, u'\0');
        std::memcpy(text.data(), data_.data() + pos_, count * 2u);
        pos_ += count * 2u;
        *out = win32::Utf16ToUtf8Lossy(text);
        return true;
    }
    // PrintEvent requires AtEnd, so a record with bytes left over is not decoded as this layout.
    bool AtEnd() const { return pos_ == data_.size(); }

private:
    bool Raw(void* out, size_t n) {
        // A read that would pass the end leaves pos_ where it was.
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

// What print keeps: levels from minLevel, one program's lines, lines from a time on.
struct PrintFilter {
    // The defaults keep every event: level 0 and time 0 remove nothing, and an empty image matches
    // all.
    unsigned long minLevel = 0;
    std::string image;
    uint64_t sinceNs = 0;
};

std::string TimeText(uint64_t timeNs) {
    // The nanosecond time is split into whole seconds for gmtime_r and milliseconds for the
    // fraction: 1500000000 ns is 1 second and prints ".500Z".
    const time_t seconds = static_cast<time_t>(timeNs / 1000000000u);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<unsigned>((timeNs / 1000000u) % 1000u));
    return text;
}

// "30s", "15m", "2h", "1d" ago, or "YYYY-MM-DDTHH:MM:SS" (UTC), as nanoseconds since the epoch.
bool ParseSince(const std::string& text, uint64_t* ns) {
    std::tm utc{};
    char rest = 0;
    // The trailing %c is filled only when something follows the seconds, so exactly six
    // conversions means the text ended there; a text with a suffix falls through to the relative
    // forms, where ParseNumber refuses its dashes.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &rest) == 6) {
        utc.tm_year -= 1900;
        utc.tm_mon -= 1;
        // timegm reads the fields as UTC; a time before the epoch is refused.
        const time_t seconds = timegm(&utc);
        if (seconds < 0) {
            return false;
        }
        *ns = static_cast<uint64_t>(seconds) * 1000000000u;
        return true;
    }
    unsigned long amount = 0;
    // The amount is everything before the last character, from 0 to 100000: "2h" gives 2 with unit
    // 'h'.
    if (text.size() < 2 || !ParseNumber(text.substr(0, text.size() - 1).c_str(), 100000, &amount)) {
        return false;
    }
    const char unit = text.back();
    const uint64_t unitSeconds = unit == 's'   ? 1
                                 : unit == 'm' ? 60
                                 : unit == 'h' ? 3600
                                 : unit == 'd' ? 86400
                                               : 0;
    if (unitSeconds == 0) {
        return false;
    }
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    // "2h" gives 7200 seconds, so events from two hours before now on are kept; a span that
    // reaches back before the epoch clamps to 0, which keeps every event.
    const uint64_t back = amount * unitSeconds;
    *ns = (now > back ? now - back : 0) * 1000000000u;
    return true;
}

// The names of the environment word in "Current environment is N", and the codes the line
// holds, each in brackets after the text.
std::string Explained(const std::string& text) {
    std::string out;
    constexpr char kEnvironment[] = "Current environment is ";
    // rfind at position 0 is a prefix test. An environment line gets only its environment names,
    // never a codes bracket, and a word that does not parse adds nothing.
    if (text.rfind(kEnvironment, 0) == 0) {
        unsigned long word = 0;
        if (ParseNumber(text.c_str() + std::strlen(kEnvironment), 0xFFFFFFFFul, &word)) {
            out +=
                " [environment: " + tracelog::EnvironmentNames(static_cast<uint32_t>(word)) + "]";
        }
        return out;
    }
    // Codes are joined as " [codes: a; b]"; when none are found the text gets no bracket.
    const std::vector<std::string> codes = zeltool::CodesInLine(text);
    for (size_t i = 0; i < codes.size(); ++i) {
        out += (i == 0 ? " [codes: " : "; ") + codes[i];
    }
    return codes.empty() ? out : out + "]";
}

void PrintEvent(const win32::etw::StoredEvent& e, const PrintFilter& filter) {
    EVENT_TRACE_HEADER header{};
    // The stored header may be shorter than EVENT_TRACE_HEADER; the missing bytes stay zero, so
    // such an event reads as level 0.
    std::memcpy(&header, e.header.data(), std::min(e.header.size(), sizeof(header)));
    // The level and time filters run before any decoding, so a filtered-out event costs no record
    // parsing.
    if (header.Class.Level < filter.minLevel || e.timeNs < filter.sinceNs) {
        return;
    }
    std::string printed = TimeText(e.timeNs);
    char head[64];
    std::snprintf(head, sizeof head, " level=%u type=%u version=%u", header.Class.Level,
                  header.Class.Type, header.Class.Version);
    printed += head;
    bool decoded = false;
    // Only events with exactly two fields are read as the logger's record: the first field holds
    // the record, the second the message text.
    if (e.fields.size() == 2) {
        RecordReader r(e.fields[0]);
        uint32_t pid = 0, tid = 0;
        int32_t line = 0;
        uint64_t length = 0;
        std::string image, file, function, folder, version, log;
        // The fields are read in the record's order and the chain stops at the first short read;
        // every read must succeed and use up the record exactly, or the event is printed raw.
        if (r.U32(&pid) && r.U32(&tid) && r.Text(&image) && r.Text(&file) && r.Text(&function) &&
            r.I32(&line) && r.Text(&folder) && r.Text(&version) && r.Text(&log) && r.U64(&length) &&
            r.AtEnd()) {
            std::string text(e.fields[1].begin(), e.fields[1].end());
            // Trailing NUL bytes of the message field are dropped, so the text can equal an
            // expected-error entry and prints without them.
            while (!text.empty() && text.back() == '\0') {
                text.pop_back();
            }
            if (!filter.image.empty() && image != filter.image &&
                image.substr(image.find_last_of("/\\") + 1) != filter.image) {
                return;
            }
            printed += " pid=" + std::to_string(pid) + " tid=" + std::to_string(tid) +
                       " image=" + image + " file=" + file + " function=" + function +
                       " line=" + std::to_string(line) + " folder=" + folder +
                       " version=" + version + " log=" + log + " length=" + std::to_string(length) +
                       " text=" + text + Explained(text);
            // The match uses the event's level, its function and the text with its NULs stripped.
            if (tracelog::FindExpectedError(header.Class.Level, function, text) != nullptr) {
                printed += tracelog::kExpectedMark;
            }
            decoded = true;
        }
    }
    if (!decoded) {
        // An event that cannot be decoded has no image to compare, so any image filter drops it.
        if (!filter.image.empty()) {
            return;
        }
        // A raw event shows the pid and tid stored with it and the size of each field.
        printed += " pid=" + std::to_string(e.pid) + " tid=" + std::to_string(e.tid) +
                   " fields=" + std::to_string(e.fields.size());
        for (const auto& f : e.fields) {
            printed += " [" + std::to_string(f.size()) + " bytes]";
        }
    }
    std::printf("%s\n", printed.c_str());
}

// Why a session's events cannot be read, for a user who may not read them: whose they are.
std::string ReadFailure(uint32_t id, DWORD error) {
    // A failure to use the session folder is reported first, whatever error the read gave.
    if (const auto folder = win32::etw::SessionFolder(); !folder.ok()) {
        return "cannot use the machine's session folder (etw/sessions): " + ErrorOf(folder.error);
    }
    if (error == ERROR_ACCESS_DENIED) {
        auto folder = win32::etw::SessionFolder();
        struct stat st {};
        // The events file is examined to name its owner; when getpwuid finds no entry, the numeric
        // uid is shown.
        if (folder.ok() &&
            ::stat((folder.value + "/" + std::to_string(id) + ".events").c_str(), &st) == 0) {
            const passwd* owner = ::getpwuid(st.st_uid);
            const std::string name = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
            return "permission denied: session " + std::to_string(id) +
                   "'s events are readable by their owner alone, user " + name +
                   " (run tracelog print as " + name + ")";
        }
        return "permission denied: this user may not read session " + std::to_string(id) +
               "'s events (their owner alone may)";
    }
    if (error == ERROR_INVALID_OWNER) {
        return "session " + std::to_string(id) +
               " is another user's: a program reads only the sessions of its own user or root's "
               "(run tracelog print as their owner)";
    }
    return "cannot read session " + std::to_string(id) + ": " + ErrorOf(error);
}

int Start(int argc, char** argv) {
    unsigned long ringMiB = 0;
    // --ring is recognised only as the last two arguments; they are then removed, so the count
    // checks below see "start provider [level [flags]]".
    if (argc >= 5 && std::strcmp(argv[argc - 2], "--ring") == 0) {
        if (!ParseNumber(argv[argc - 1], 1024, &ringMiB) || ringMiB == 0) {
            return zeltool::UsageError(kTool, std::string("not a ring size from 1 to 1024 MiB: ") +
                                                  zeltool::Shortened(argv[argc - 1]));
        }
        argc -= 2;
    }
    // With --ring removed, argc 3 means the provider alone, 4 adds a level and 5 adds flags.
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
    // Only the levels the system logs at: 0 would act as 1, and one above 5 takes no line but
    // the information ones a session always receives.
    if (argc >= 4 && (!ParseNumber(argv[3], kHighestLevel, &level) || level < kDefaultLevel)) {
        return zeltool::UsageError(kTool,
                                   "not a level from 1 to 5: " + zeltool::Shortened(argv[3]) +
                                       " (1 every line ... 5 critical ones)");
    }
    // Flags may be decimal or hexadecimal after 0x, up to 32 bits.
    if (argc == 5 && !ParseNumber(argv[4], 0xFFFFFFFFul, &flags)) {
        return zeltool::UsageError(kTool, std::string("not 32-bit flags: ") + argv[4]);
    }
    // Every argument of start is checked before the machine, so a typo is a usage error wherever
    // it is run.
    if (!zeltool::CheckMachineRoot(kTool.name)) {
        return zeltool::kExitFailure;
    }
    // The level fits uint8_t because it is 1 to 5; the ring size moves from MiB to bytes by a
    // shift of 20, so 8 becomes 8388608, and 0 starts a session without a ring.
    auto started = win32::etw::StartSession(provider, static_cast<uint8_t>(level),
                                            static_cast<uint32_t>(flags),
                                            static_cast<uint64_t>(ringMiB) << 20);
    if (!started.ok()) {
        return Fail("cannot start a session: " + ErrorOf(started.error));
    }
    // The id is printed alone on its line so a script can capture it.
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
    // print only reads, so it needs just CheckMachine; stop changes the machine and needs
    // CheckMachineRoot.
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
        // The id was parsed up to 0xFFFFFFFF, so the cast keeps its value.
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
            std::printf("%u %s level=%u flags=0x%x %s", s.id,
                        win32::etw::GuidText(s.provider).c_str(), s.level, s.flags,
                        s.active ? "started" : "stopped");
            if (s.ringBytes != 0) {
                // The ring size is shown in whole MiB; a session without a ring shows no ring
                // field.
                std::printf(" ring=%lluMiB", static_cast<unsigned long long>(s.ringBytes >> 20));
            }
            std::printf("\n");
        }
        return 0;
    }
    if (verb == "print") {
        PrintFilter filter;
        int args = argc;
        // Options follow the session id from argv[3] on, in option-value pairs; a bad option or a
        // missing value is reported before the id is checked.
        for (int i = 3; i < argc; i += 2) {
            const std::string option = argv[i];
            if (i + 1 >= argc) {
                return zeltool::UsageError(kTool, option + " takes a value");
            }
            const std::string value = argv[i + 1];
            if (option == "--level") {
                if (!ParseNumber(value.c_str(), 255, &filter.minLevel)) {
                    return zeltool::UsageError(
                        kTool, "not a level from 0 to 255: " + zeltool::Shortened(value));
                }
            } else if (option == "--image") {
                filter.image = value;
            } else if (option == "--since") {
                if (!ParseSince(value, &filter.sinceNs)) {
                    return zeltool::UsageError(kTool,
                                               "not a time: " + zeltool::Shortened(value) +
                                                   " (30s, 15m, 2h, 1d or YYYY-MM-DDTHH:MM:SS)");
                }
            } else {
                return zeltool::UsageError(kTool, "unknown option " + zeltool::Shortened(option));
            }
            // Once any option is parsed, SessionId sees only the verb and the id; with no options
            // it sees the full count, so "print" alone fails with "takes one session id".
            args = 3;
        }
        if (!SessionId(std::min(args, argc), argv, &id, &exit)) {
            return exit;
        }
        // Every event is read before any is printed; a read failure is explained by ReadFailure,
        // which names the events' owner when it can.
        auto events = win32::etw::ReadEvents(static_cast<uint32_t>(id));
        if (!events.ok()) {
            return Fail(ReadFailure(static_cast<uint32_t>(id), events.error));
        }
        for (const auto& e : events.value) {
            PrintEvent(e, filter);
        }
        return 0;
    }
    // Reached only when no verb above matched.
    return zeltool::UsageError(kTool, "unknown verb " + zeltool::Shortened(verb));
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}

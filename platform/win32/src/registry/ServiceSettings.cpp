/*
 * Turns the text of the settings file into ServiceSettings. ParseServiceSettings walks the text
 * line by line and looks each key up in a table. The table gives the field the key sets and the
 * range it accepts, and the value is read as a bounded decimal number. Keys not given keep the
 * struct's defaults, and a key given twice keeps its last value. LoadServiceSettings finds the
 * file under the machine root, reads it whole and passes the text to the parser.
 */
#include "registry/ServiceSettings.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "machine/MachineRoot.h"

namespace win32::registry {

namespace {

// One accepted key: the field it sets, through a pointer to member, and the inclusive range its
// number must fall in.
struct Setting {
    std::string_view name;
    uint64_t ServiceSettings::*field;
    uint64_t least;
    uint64_t most;
};

constexpr uint64_t kDayMs = 24ull * 60 * 60 * 1000;
constexpr uint64_t kTiB = 1ull << 40;
constexpr uint64_t kPiB = 1ull << 50;

// A limit of 0 would stop every request (a margin of 0 keeps nothing free, and stops nothing);
// the upper bounds only catch typing errors.
constexpr Setting kSettings[] = {
    {.name = "change-limit", .field = &ServiceSettings::changeLimitMs, .least = 1, .most = kDayMs},
    {.name = "write-hold-limit",
     .field = &ServiceSettings::writeHoldLimitMs,
     .least = 1,
     .most = kDayMs},
    {.name = "change-calls", .field = &ServiceSettings::changeCalls, .least = 1, .most = 1'000'000},
    {.name = "frame-limit", .field = &ServiceSettings::frameLimitMs, .least = 1, .most = kDayMs},
    {.name = "connections-per-user",
     .field = &ServiceSettings::connectionsPerUser,
     .least = 1,
     .most = 1'000'000},
    {.name = "connections", .field = &ServiceSettings::connections, .least = 1, .most = 1'000'000},
    {.name = "frame-memory-per-user",
     .field = &ServiceSettings::frameMemoryPerUser,
     .least = 1,
     .most = kTiB},
    {.name = "frame-memory", .field = &ServiceSettings::frameMemory, .least = 1, .most = kTiB},
    {.name = "user-quota", .field = &ServiceSettings::userQuota, .least = 1, .most = kTiB},
    {.name = "users-quota", .field = &ServiceSettings::usersQuota, .least = 1, .most = kTiB},
    {.name = "free-space-margin",
     .field = &ServiceSettings::freeSpaceMargin,
     .least = 0,
     .most = kPiB},
};

std::string_view Stripped(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Takes plain digits only, with no sign, spaces or separators. It answers false on empty text, on
// any non-digit and on a value over `most`, and callers use `out` only when it answers true.
bool ReadNumber(std::string_view digits, uint64_t most, uint64_t& out) {
    out = 0;
    if (digits.empty()) {
        return false;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, so neither out * 10 nor the sum can wrap. With most = kDayMs
        // (86,400,000), an out of 8,640,000 may take a 0 (bound 8,640,000) but not a 1 (bound
        // 8,639,999).
        if (out > (most - digit) / 10) {
            return false;
        }
        out = out * 10 + digit;
    }
    return true;
}

}  // namespace

Result<ServiceSettings> ParseServiceSettings(std::string_view text) {
    using R = Result<ServiceSettings>;
    ServiceSettings settings;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = Stripped(text.substr(0, end));
        // A last line without '\n' is taken whole and empties the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Only a whole line is a comment: a '#' after a value stays in the value and fails the
        // number.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return R::Fail(ERROR_BAD_CONFIGURATION);
        }
        const std::string_view key = Stripped(line.substr(0, eq));
        const std::string_view value = Stripped(line.substr(eq + 1));
        const Setting* setting = nullptr;
        // The table's names are distinct, so at most one entry matches.
        for (const Setting& s : kSettings) {
            if (s.name == key) {
                setting = &s;
            }
        }
        uint64_t number = 0;
        if (setting == nullptr || !ReadNumber(value, setting->most, number) ||
            number < setting->least) {
            return R::Fail(ERROR_BAD_CONFIGURATION);
        }
        settings.*(setting->field) = number;
    }
    return R::Ok(settings);
}

Result<ServiceSettings> LoadServiceSettings() {
    auto path = MachinePath(kServiceSettingsFile);
    if (!path.ok()) {
        return Result<ServiceSettings>::Fail(path.error);
    }
    std::ifstream in(path.value, std::ios::binary);
    if (!in) {
        // No file: the defaults. One that cannot be read is not taken for none.
        return errno == ENOENT ? Result<ServiceSettings>::Ok(ServiceSettings{})
                               : Result<ServiceSettings>::Fail(ERROR_BAD_CONFIGURATION);
    }
    // Binary mode keeps the '\r' of CRLF lines, and Stripped removes it from each line's end.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseServiceSettings(text);
}

}  // namespace win32::registry

/*
 * Reads the machine's HTTP settings file, made of "key = value" lines, into HttpSettings. A
 * missing machine path or an unopenable file gives the defaults, while any bad line fails the
 * whole load with ERROR_BAD_CONFIGURATION. A repeated key overwrites its earlier value, except
 * connect-to, whose mappings add up. LimitReceiveTimeout then caps a request's receive timeout
 * with the loaded limit.
 */
#include "http/HttpSettings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "machine/MachineRoot.h"

namespace win32::http {

namespace {

// 86,400,000 ms, which fits both the int and the uint32_t fields it is stored in.
constexpr uint32_t kMaxTimeLimitMs = 24 * 60 * 60 * 1000;
// 2^40 bytes.
constexpr uint64_t kMaxDownloadSizeLimit = 1ull << 40;
// 2^30.
constexpr uint64_t kMaxLowSpeedLimit = 1ull << 30;

// A whole number from 1 to the largest, in decimal digits only: a limit of 0 would mean "no
// limit" to the requests and hide a typing error.
bool ParseLimit(const std::string& text, uint64_t largest, uint64_t& value) {
    value = 0;
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        // Fails as soon as the running value passes the largest allowed value; since every largest
        // value is at most 2^40, the multiply cannot overflow. "86400001" is rejected as a time.
        if (c < '0' || c > '9' || (value = value * 10 + static_cast<uint64_t>(c - '0')) > largest) {
            return false;
        }
    }
    // "0" and "000" both fail.
    return value != 0;
}

std::string Trim(const std::string& text) {
    // CR is trimmed too, so a file with CRLF line ends reads the same.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool IsLoopback(const std::string& address) {
    if (address == "localhost") {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    // Only ::1.
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// "name[:port]" or "[v6]:port" → name and port (0 when absent).
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
    port = 0;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        // "[::1]:8080" gives "::1" and 8080; "[::1]" gives port 0; "[::1]x" fails.
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            return false;
        }
        if (!rest.empty()) {
            rest = rest.substr(1);
        }
    } else {
        // Splits at the first colon, so a bare "::1" leaves an empty host and fails; "host:" fails
        // too.
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            rest = text.substr(colon + 1);
            if (rest.empty()) {
                return false;
            }
        }
    }
    if (host.empty()) {
        return false;
    }
    if (!rest.empty()) {
        uint32_t value = 0;
        for (char c : rest) {
            if (c < '0' || c > '9' ||
                (value = value * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
                return false;
            }
        }
        // An explicit port 0 is rejected, because 0 means no port was given.
        if (value == 0) {
            return false;
        }
        port = static_cast<uint16_t>(value);
    }
    return true;
}

}  // namespace

Result<HttpSettings> LoadHttpSettings() {
    using R = Result<HttpSettings>;
    HttpSettings settings;
    auto path = MachinePath(kHttpSettingsFile);
    if (!path.ok()) {
        // No settings file is not an error; the defaults apply.
        return R::Ok(settings);
    }
    std::ifstream in(path.value);
    if (!in) {
        return R::Ok(settings);
    }
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        // Comments count only where "#" opens the trimmed line.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            return R::Fail(ERROR_BAD_CONFIGURATION);
        }
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (key == "ca-bundle") {
            if (value.empty()) {
                return R::Fail(ERROR_BAD_CONFIGURATION);
            }
            settings.caBundle = value;
        } else if (key == "connect-to") {
            std::istringstream words(value);
            std::string from;
            std::string to;
            std::string extra;
            words >> from >> to;
            HostMapping mapping;
            // A successful read of a third word makes the line invalid.
            if (to.empty() || (words >> extra) ||
                !SplitHostPort(from, mapping.host, mapping.port) ||
                !SplitHostPort(to, mapping.address, mapping.targetPort) ||
                !IsLoopback(mapping.address)) {
                return R::Fail(ERROR_BAD_CONFIGURATION);
            }
            settings.mappings.push_back(std::move(mapping));
        } else if (key == "receive-timeout-limit" || key == "download-time-limit" ||
                   key == "low-speed-time") {
            uint64_t limit = 0;
            if (!ParseLimit(value, kMaxTimeLimitMs, limit)) {
                return R::Fail(ERROR_BAD_CONFIGURATION);
            }
            if (key == "receive-timeout-limit") {
                // The parse caps the value at 86,400,000, so the casts cannot truncate.
                settings.receiveTimeoutLimitMs = static_cast<int>(limit);
            } else if (key == "download-time-limit") {
                settings.downloadTimeLimitMs = static_cast<uint32_t>(limit);
            } else {
                settings.lowSpeedTimeMs = static_cast<uint32_t>(limit);
            }
        } else if (key == "low-speed-limit") {
            uint64_t limit = 0;
            if (!ParseLimit(value, kMaxLowSpeedLimit, limit)) {
                return R::Fail(ERROR_BAD_CONFIGURATION);
            }
            settings.lowSpeedLimit = static_cast<uint32_t>(limit);
        } else if (key == "download-size-limit") {
            // Parsed straight into the 64-bit field; on failure the field is left at 0, but the
            // load fails anyway.
            if (!ParseLimit(value, kMaxDownloadSizeLimit, settings.downloadSizeLimit)) {
                return R::Fail(ERROR_BAD_CONFIGURATION);
            }
        } else {
            // Unknown keys fail the load instead of being ignored.
            return R::Fail(ERROR_BAD_CONFIGURATION);
        }
    }
    return R::Ok(settings);
}

int LimitReceiveTimeout(const HttpSettings& settings, int receiveMs) {
    const int limit = settings.receiveTimeoutLimitMs;
    if (limit <= 0) {
        return receiveMs;
    }
    // Zero or less means the limit does not apply; a request that would wait without limit gets
    // the limit itself. Otherwise the smaller value wins: 30000 against a limit of 10000 gives
    // 10000.
    return receiveMs <= 0 ? limit : std::min(receiveMs, limit);
}

}  // namespace win32::http

// HTTP settings of the emulated machine: which CA certificates the machine trusts and which host
// names reach a service on this machine's loopback interface. They live in the text file
// "settings/winhttp.conf" under the machine root, one "key = value" per line:
//
//   ca-bundle = /path/to/ca.pem             trusted CAs (PEM); else the system's store
//   connect-to = host[:port] address[:port] connect to the loopback address instead
//   receive-timeout-limit = milliseconds    the longest any request waits for the server's
//                                           answer, whatever its own receive timeout says
//   download-size-limit = bytes             the most body bytes one response may bring (and
//                                           the most a program unpacks a download to);
//                                           256 MiB when not given
//   download-time-limit = milliseconds      the longest one request may take from its send to
//                                           the end of its body; 30 minutes when not given
//   low-speed-limit = bytes per second      the slowest an exchange may move data, averaged
//                                           over the low-speed time; 512 when not given
//   low-speed-time = milliseconds           that window; 15000 when not given
//
// Lines starting with '#' are comments. TLS peer and host verification stay on whatever the file
// says; a mapping only changes where a connection goes, never which name is verified. The receive
// limit stands for a slow network on the machine: tests and the demo let a silent server's
// request time out after a moment instead of the programs' own half minute. The two download
// limits bound what a server can make a request cost: a body without end, or one that trickles
// in just fast enough never to be idle, ends instead of filling the disk or holding its caller.
// The low-speed limit ends a trickle sooner: an exchange that, once its answer has begun (or
// while its request body goes out), moves fewer than limit × time bytes within the last window of
// that time fails with ERROR_WINHTTP_TIMEOUT. A link of 4 kbit/s and more passes; one byte a
// second holds its caller for one window after the answer began.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"

namespace win32::http {

struct HostMapping {
    std::string host;         // the name the URL holds (compared without regard to case)
    uint16_t port = 0;        // 0: every port of the host
    std::string address;      // a loopback address (127.0.0.0/8, ::1 or "localhost")
    uint16_t targetPort = 0;  // 0: the same port
};

inline constexpr uint64_t kDefaultDownloadSizeLimit = 256ull * 1024 * 1024;
inline constexpr uint32_t kDefaultDownloadTimeLimitMs = 30 * 60 * 1000;
inline constexpr uint32_t kDefaultLowSpeedLimit = 512;  // bytes per second
inline constexpr uint32_t kDefaultLowSpeedTimeMs = 15000;

struct HttpSettings {
    std::string caBundle;
    std::vector<HostMapping> mappings;
    int receiveTimeoutLimitMs = 0;  // 0: the requests' own receive timeouts hold
    uint64_t downloadSizeLimit = kDefaultDownloadSizeLimit;
    uint32_t downloadTimeLimitMs = kDefaultDownloadTimeLimitMs;
    uint32_t lowSpeedLimit = kDefaultLowSpeedLimit;  // bytes per second
    uint32_t lowSpeedTimeMs = kDefaultLowSpeedTimeMs;
};

// A request's receive timeout (milliseconds, 0 without limit) under the machine's limit.
WIN32_INTERNAL int LimitReceiveTimeout(const HttpSettings& settings, int receiveMs);

// The settings file's path under the machine root.
inline constexpr const char* kHttpSettingsFile = "settings/winhttp.conf";

// Reads the machine's settings. A missing machine root or file gives the defaults; a line that
// cannot be read, an unknown key or a mapping to an address off the loopback interface fails
// with ERROR_BAD_CONFIGURATION.
WIN32_INTERNAL Result<HttpSettings> LoadHttpSettings();

}  // namespace win32::http

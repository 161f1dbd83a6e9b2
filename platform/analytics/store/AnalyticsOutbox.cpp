#include "AnalyticsOutbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "base/errors.h"
#include "machine/MachineRoot.h"

namespace analytics {
namespace {

constexpr char kFolder[] = "analytics";
constexpr char kOutbox[] = "analytics/outbox.jsonl";

HRESULT Fail(HRESULT hr, const std::string& what, std::string* error) {
    if (error != nullptr) {
        *error = what;
    }
    return hr;
}

HRESULT FailErrno(const std::string& what, std::string* error) {
    const int err = errno;
    return Fail(win32::HResultFromWin32(win32::Win32ErrorFromErrno(err)),
                what + ": " + std::strerror(err), error);
}

HRESULT OutboxPath(std::string& path, std::string* error) {
    const win32::Result<std::string> resolved = win32::MachinePath(kOutbox);
    if (!resolved.ok()) {
        return Fail(win32::HResultFromWin32(resolved.error),
                    "The machine root is not usable (ZEL_MACHINE_ROOT)", error);
    }
    path = resolved.value;
    return S_OK;
}

}  // namespace

HRESULT AppendEvent(const std::string& eventJson, std::string* error) {
    rapidjson::Document document;
    document.Parse(eventJson.c_str(), eventJson.size());
    if (document.HasParseError()) {
        return Fail(E_INVALIDARG,
                    std::string("The event is not JSON: ") +
                        rapidjson::GetParseError_En(document.GetParseError()),
                    error);
    }
    if (!document.IsObject()) {
        return Fail(E_INVALIDARG, "The event must be a JSON object", error);
    }
    std::string path;
    if (const HRESULT hr = OutboxPath(path, error); FAILED(hr)) {
        return hr;
    }
    const win32::Result<std::string> folder = win32::MachinePath(kFolder);
    if (folder.ok() && ::mkdir(folder.value.c_str(), 0755) != 0 && errno != EEXIST) {
        return FailErrno("Cannot create the outbox folder", error);
    }
    // A well-formed object has line breaks only between tokens, where a space means the same.
    std::string line = eventJson;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    line += '\n';
    const int fd = win32::RetryOnEintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); });
    if (fd < 0) {
        return FailErrno("Cannot open the outbox", error);
    }
    HRESULT hr = S_OK;
    if (win32::RetryOnEintr([&] { return ::flock(fd, LOCK_EX); }) != 0) {
        hr = FailErrno("Cannot lock the outbox", error);
    }
    for (size_t done = 0; SUCCEEDED(hr) && done < line.size();) {
        const ssize_t put = win32::RetryOnEintr(
            [&] { return ::write(fd, line.data() + done, line.size() - done); });
        if (put <= 0) {
            hr = FailErrno("Cannot write the outbox", error);
        } else {
            done += static_cast<size_t>(put);
        }
    }
    ::close(fd);
    return hr;
}

HRESULT ReadOutbox(std::string& text, std::string* error) {
    text.clear();
    std::string path;
    if (const HRESULT hr = OutboxPath(path, error); FAILED(hr)) {
        return hr;
    }
    const int fd = win32::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return errno == ENOENT ? S_OK : FailErrno("Cannot open the outbox", error);
    }
    HRESULT hr = S_OK;
    // Shared lock: a line being appended is never read half-written.
    if (win32::RetryOnEintr([&] { return ::flock(fd, LOCK_SH); }) != 0) {
        hr = FailErrno("Cannot lock the outbox", error);
    }
    char buffer[8192];
    while (SUCCEEDED(hr)) {
        const ssize_t got = win32::RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) {
            hr = FailErrno("Cannot read the outbox", error);
        } else if (got == 0) {
            break;
        } else {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return hr;
}

HRESULT ClearOutbox(std::string* error) {
    std::string path;
    if (const HRESULT hr = OutboxPath(path, error); FAILED(hr)) {
        return hr;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return FailErrno("Cannot clear the outbox", error);
    }
    return S_OK;
}

}  // namespace analytics

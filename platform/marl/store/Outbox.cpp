#include "Outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "DataFiles.h"
#include "Json.h"
#include "base/errors.h"

namespace marl {
namespace {

constexpr char kOutbox[] = "outbox.jsonl";

Status ErrnoStatus(const std::string& what) {
    const int err = errno;
    return Status::Fail(win32::HResultFromWin32(win32::Win32ErrorFromErrno(err)),
                        what + ": " + std::strerror(err));
}

}  // namespace

Status AppendEvent(const std::string& eventJson) {
    rapidjson::Document document;
    Status status = ParseJson(eventJson, "event", document);
    if (status.ok() && !document.IsObject()) {
        status = Status::Fail(E_INVALIDARG, "The event must be a JSON object");
    }
    std::string path;
    if (status.ok()) {
        status = DataPath(kOutbox, path);
    }
    if (status.ok()) {
        status = MakeFolders(path.substr(0, path.rfind('/')));
    }
    if (!status.ok()) {
        return status;
    }
    const std::string line = WriteCompact(document) + "\n";
    const int fd = win32::RetryOnEintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); });
    if (fd < 0) {
        return ErrnoStatus("Cannot open the outbox");
    }
    if (win32::RetryOnEintr([&] { return ::flock(fd, LOCK_EX); }) != 0) {
        status = ErrnoStatus("Cannot lock the outbox");
    }
    for (size_t done = 0; status.ok() && done < line.size();) {
        const ssize_t put = win32::RetryOnEintr(
            [&] { return ::write(fd, line.data() + done, line.size() - done); });
        if (put <= 0) {
            status = ErrnoStatus("Cannot write the outbox");
        } else {
            done += static_cast<size_t>(put);
        }
    }
    ::close(fd);
    return status;
}

Status ReadOutbox(std::string& text) {
    text.clear();
    std::string path;
    std::optional<std::string> content;
    Status status = DataPath(kOutbox, path);
    if (status.ok()) {
        status = ReadFileText(path, content);
    }
    if (status.ok() && content) {
        text = std::move(*content);
    }
    return status;
}

Status ClearOutbox() {
    std::string path;
    Status status = DataPath(kOutbox, path);
    if (status.ok() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        status = ErrnoStatus("Cannot clear the outbox");
    }
    return status;
}

}  // namespace marl

/*
 * Maps the platform's stored documents to files under "marl/" in the machine root, and reads or
 * replaces them. Relative names go through DataPath. Reads load a whole file and treat a missing
 * one as nullopt. Writes go through WriteFileText, which writes a temporary file beside the
 * target, sets its mode, syncs it and renames it over the target. Application ids are checked
 * before they become file names. Each document is parsed and shape-checked before it is written in
 * compact form, so a rejected document leaves the stored file as it was.
 */
#include "DataFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Json.h"
#include "base/errors.h"
#include "machine/MachineRoot.h"

namespace marl {
namespace {

// Policies and the application information are readable by everyone; contexts and the token table
// by their owner only.
constexpr unsigned kPublicMode = 0644;
constexpr unsigned kOwnerOnlyMode = 0600;

// errno is mapped through its Win32 error to an HRESULT, and strerror supplies the message text.
Status ErrnoStatus(int err, const std::string& what) {
    return Status::Fail(win32::HResultFromWin32(win32::Win32ErrorFromErrno(err)),
                        what + ": " + std::strerror(err));
}

const char* FolderOf(AppDocument kind) {
    return kind == AppDocument::Policy ? "policy" : "context";
}

const char* NameOf(AppDocument kind) {
    return kind == AppDocument::Policy ? "policy" : "application context";
}

// Parses a document that must be an object and answers its compact text.
Status CompactObject(const std::string& json, const char* what, std::string& compact) {
    rapidjson::Document document;
    Status status = ParseJson(json, what, document);
    if (!status.ok()) {
        return status;
    }
    if (!document.IsObject()) {
        return Status::Fail(E_INVALIDARG, std::string("The ") + what + " must be a JSON object");
    }
    compact = WriteCompact(document);
    return Status::Ok();
}

bool IsString(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString();
}

Status ReadNamed(const std::string& relative, std::optional<std::string>& text) {
    std::string path;
    Status status = DataPath(relative, path);
    return status.ok() ? ReadFileText(path, text) : status;
}

Status WriteNamed(const std::string& relative, const std::string& text, unsigned mode) {
    std::string path;
    Status status = DataPath(relative, path);
    return status.ok() ? WriteFileText(path, text, mode) : status;
}

}  // namespace

Status MakeFolders(const std::string& folder) {
    // The search starts at index 1 so that the leading '/' of an absolute path does not give an
    // empty first prefix. For "/r/marl/policy" the loop creates "/r", "/r/marl" and then
    // "/r/marl/policy", ignoring EEXIST for each.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return ErrnoStatus(errno, "Cannot create the folder " + part);
        }
        // npos means the whole folder has just been created, which ends the loop.
        if (slash == std::string::npos) {
            return Status::Ok();
        }
    }
}

Status ValidateAppId(const std::string& appId) {
    // Refusing a leading '.' rules out ".", ".." and hidden names, and '/' is not among the
    // allowed characters, so an id names one file inside its folder.
    bool valid = !appId.empty() && appId.size() <= 128 && appId[0] != '.';
    for (const char c : appId) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                             c == '{' || c == '}';
        // The loop does not stop early; valid stays false once any character fails.
        valid = valid && allowed;
    }
    if (!valid) {
        return Status::Fail(E_INVALIDARG, "The application id \"" + appId + "\" is not valid");
    }
    return Status::Ok();
}

Status DataPath(const std::string& relative, std::string& path) {
    // The "marl/" prefix keeps every data file in one folder under the machine root.
    const win32::Result<std::string> resolved = win32::MachinePath("marl/" + relative);
    if (!resolved.ok()) {
        return Status::Fail(win32::HResultFromWin32(resolved.error),
                            "The machine root is not usable (ZEL_MACHINE_ROOT)");
    }
    path = resolved.value;
    return Status::Ok();
}

Status ReadFileText(const std::string& path, std::optional<std::string>& text) {
    text.reset();
    const int fd = win32::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        // A missing file is a success that leaves text as nullopt; any other open error fails.
        if (errno == ENOENT) {
            return Status::Ok();
        }
        return ErrnoStatus(errno, "Cannot open " + path);
    }
    std::string content;
    char buffer[8192];
    while (true) {
        const ssize_t got = win32::RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) {
            // errno is saved before close, which could overwrite it.
            const int err = errno;
            ::close(fd);
            return ErrnoStatus(err, "Cannot read " + path);
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    // Only a complete read assigns text, so a failed read never returns partial content.
    text = std::move(content);
    return Status::Ok();
}

Status WriteFileText(const std::string& path, const std::string& text, unsigned mode) {
    const size_t slash = path.rfind('/');
    Status status = MakeFolders(path.substr(0, slash));
    if (!status.ok()) {
        return status;
    }
    // mkostemp replaces the six X characters with a unique suffix in the same folder, so the later
    // rename stays within one filesystem.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return ErrnoStatus(errno, "Cannot create a file beside " + path);
    }
    // The mode is set before any byte is written, so a table readable only by its owner is never
    // readable by others, not even while it is being written.
    bool written = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t put = win32::RetryOnEintr(
            [&] { return ::write(fd, text.data() + done, text.size() - done); });
        // A zero or negative write count stops the loop, while a short write only advances done
        // and writes the rest.
        written = put > 0;
        done += written ? static_cast<size_t>(put) : 0;
    }
    // fsync runs before the rename, so the data is on disk before the target name points at it.
    written = written && ::fsync(fd) == 0;
    // errno is read here, before close can change it, to report a failed chmod, write or fsync.
    const int err = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        // A failed rename reports its own errno, and an earlier failure reports the one saved
        // above. The temporary file is removed either way.
        const int failure = written ? errno : err;
        ::unlink(temp.c_str());
        return ErrnoStatus(failure, "Cannot write " + path);
    }
    return Status::Ok();
}

Status AppDocumentFile(AppDocument kind, const std::string& appId, std::string& relative) {
    const Status status = ValidateAppId(appId);
    if (status.ok()) {
        relative = std::string(FolderOf(kind)) + "/" + appId + ".json";
    }
    return status;
}

Status ReadAppDocument(AppDocument kind, const std::string& appId,
                       std::optional<std::string>& json) {
    json.reset();
    std::string relative;
    const Status status = AppDocumentFile(kind, appId, relative);
    return status.ok() ? ReadNamed(relative, json) : status;
}

// The id is checked and the JSON parsed and compacted before anything touches the disk, so a bad
// document leaves the stored one in place.
Status WriteAppDocument(AppDocument kind, const std::string& appId, const std::string& json) {
    Status status = ValidateAppId(appId);
    std::string compact;
    if (status.ok()) {
        status = CompactObject(json, NameOf(kind), compact);
    }
    if (!status.ok()) {
        return status;
    }
    // A context holds enrollment data (account id, product key): readable by its owner only,
    // like the token table.
    const unsigned mode = kind == AppDocument::Context ? kOwnerOnlyMode : kPublicMode;
    return WriteNamed(std::string(FolderOf(kind)) + "/" + appId + ".json", compact, mode);
}

Status ListAppDocuments(AppDocument kind, std::vector<std::string>& appIds) {
    appIds.clear();
    std::string folder;
    Status status = DataPath(FolderOf(kind), folder);
    if (!status.ok()) {
        return status;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        // A missing folder means there are no documents of this kind yet: success with an empty
        // list.
        return errno == ENOENT ? Status::Ok() : ErrnoStatus(errno, "Cannot list " + folder);
    }
    constexpr std::string_view kSuffix = ".json";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Only names longer than ".json" count, so a bare ".json" is skipped. Temporary files such
        // as "x.json.Ab12Cd" do not end in the suffix and are skipped too.
        if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
            std::string appId(name.substr(0, name.size() - kSuffix.size()));
            // Names that are not valid ids are skipped, so every listed id can be passed back to
            // ReadAppDocument.
            if (ValidateAppId(appId).ok()) {
                appIds.push_back(std::move(appId));
            }
        }
    }
    ::closedir(dir);
    // readdir returns entries in no particular order, so the ids are sorted to give name order.
    std::sort(appIds.begin(), appIds.end());
    return Status::Ok();
}

const char kAppInfoFile[] = "appinfo.json";

Status ReadAppInfo(std::optional<std::string>& json) {
    return ReadNamed(kAppInfoFile, json);
}

Status WriteAppInfo(const std::string& json) {
    rapidjson::Document document;
    Status status = ParseJson(json, "application information", document);
    if (!status.ok()) {
        return status;
    }
    bool valid = document.IsObject() && IsString(document, "deviceid") &&
                 document.HasMember("urls") && document["urls"].IsArray();
    if (valid) {
        for (const auto& entry : document["urls"].GetArray()) {
            valid = valid && entry.IsObject() && IsString(entry, "service_name") &&
                    IsString(entry, "primary_url");
        }
    }
    if (!valid) {
        return Status::Fail(E_INVALIDARG,
                            "The application information must be an object with the text "
                            "\"deviceid\" and the array \"urls\" of objects with the texts "
                            "\"service_name\" and \"primary_url\"");
    }
    return WriteNamed(kAppInfoFile, WriteCompact(document), kPublicMode);
}

Status ReadTokenTable(std::optional<std::string>& json) {
    return ReadNamed("tokens.json", json);
}

Status WriteTokenTable(const std::string& json) {
    rapidjson::Document document;
    Status status = ParseJson(json, "token table", document);
    if (!status.ok()) {
        return status;
    }
    bool valid = document.IsObject() && IsString(document, "appkey") &&
                 IsString(document, "sharedkey") && document.HasMember("tokens") &&
                 document["tokens"].IsArray();
    if (valid) {
        for (const auto& row : document["tokens"].GetArray()) {
            valid =
                valid && row.IsArray() && row.Size() == 2 && row[0].IsString() && row[1].IsString();
        }
    }
    if (!valid) {
        return Status::Fail(E_INVALIDARG,
                            "The token table must be an object with the texts \"appkey\" and "
                            "\"sharedkey\" and the array \"tokens\" of [name, value] pairs");
    }
    // Written readable by its owner only, because the file holds the keys and the token values.
    return WriteNamed("tokens.json", WriteCompact(document), kOwnerOnlyMode);
}

}  // namespace marl

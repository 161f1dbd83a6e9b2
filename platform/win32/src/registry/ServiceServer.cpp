// The registry service: one thread per connected process, each serving its calls as that
// process's user (SO_PEERCRED) through the registry's own operations, so every check is the one
// the direct path makes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/UniqueFd.h"
#include "registry/Database.h"
#include "registry/Registry.h"
#include "registry/Service.h"
#include "registry/ServiceWire.h"
#include "security/Descriptor.h"

namespace win32::registry {

namespace {

using wire::Op;
using wire::Reader;
using wire::Writer;
using Clock = std::chrono::steady_clock;

// A change made of several calls holds the machine's registry writes while it lasts, so it
// lasts at most this long: then it is undone and its connection closed.
constexpr auto kTransactionLimit = std::chrono::seconds(10);
// Bounds on what clients can make the service hold; per user, so that no user's connections
// keep another user out.
constexpr size_t kMaxConnectionsPerUser = 64;
constexpr size_t kMaxHandlesPerConnection = 65536;

std::mutex g_connectionsLock;
std::map<uid_t, size_t> g_connections;  // open connections by user

bool AdmitConnection(uid_t uid) {
    std::lock_guard<std::mutex> guard(g_connectionsLock);
    size_t& open = g_connections[uid];
    if (open >= kMaxConnectionsPerUser) {
        return false;
    }
    ++open;
    return true;
}

void EndConnection(uid_t uid) {
    std::lock_guard<std::mutex> guard(g_connectionsLock);
    if (--g_connections[uid] == 0) {
        g_connections.erase(uid);
    }
}

uint64_t Handle(HKEY key) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
}

HKEY ToKey(uint64_t value) {
    return reinterpret_cast<HKEY>(static_cast<uintptr_t>(value));
}

struct Session {
    int fd = -1;
    std::set<uint64_t> handles;  // the handles this connection opened
    bool closing = false;
};

// A handle the client may name: a predefined key, or one its connection opened.
bool Owns(const Session& s, uint64_t value) {
    return value - Handle(HKEY_CLASSES_ROOT) < 0x100 || s.handles.count(value) != 0;
}

Writer Answer(DWORD error) {
    Writer w;
    w.U32(error);
    return w;
}

// A descriptor argument as the operations take it: null, or a pointer to bytes that are either
// a checked self-relative descriptor or ones every parse refuses.
const void* ReadDescriptor(Reader& r, std::vector<BYTE>& storage) {
    const auto kind = static_cast<wire::Descriptor>(r.U8());
    if (kind == wire::Descriptor::None) {
        return nullptr;
    }
    if (kind == wire::Descriptor::Given) {
        storage = r.Bytes();
        if (security::ParseSelfRelative(storage.data(), storage.size()).ok()) {
            return storage.data();
        }
    }
    storage.assign(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);  // revision 0: never valid
    return storage.data();
}

void WriteValue(Writer& w, const ValueData& v) {
    w.Text(v.name).U32(v.type).Bytes(v.data.data(), v.data.size());
}

// Serves one call other than the transaction's own.
Writer ServeCall(Session& s, Op op, Reader& r) {
    const uint64_t handle = r.U64();
    const HKEY key = ToKey(handle);
    Writer out = Answer(ERROR_SUCCESS);
    // Reads the rest of the request; a malformed one ends the connection.
    auto complete = [&] {
        if (!r.complete()) {
            s.closing = true;
            return false;
        }
        return true;
    };
    auto fail = [&](DWORD e) { return Answer(e); };
    switch (op) {
        case Op::OpenKey:
        case Op::CreateKey: {
            std::u16string sub = r.Text();
            std::u16string cls = op == Op::CreateKey ? r.Text() : std::u16string();
            DWORD options = r.U32();
            REGSAM sam = r.U32();
            std::vector<BYTE> sdBytes;
            const void* sd = op == Op::CreateKey ? ReadDescriptor(r, sdBytes) : nullptr;
            if (!complete()) {
                return fail(ERROR_INVALID_PARAMETER);
            }
            if (!Owns(s, handle)) {
                return fail(ERROR_INVALID_HANDLE);
            }
            if (s.handles.size() >= kMaxHandlesPerConnection) {
                return fail(ERROR_NOT_ENOUGH_MEMORY);
            }
            Result<Created> made = Result<Created>::Fail(ERROR_INTERNAL_ERROR);
            if (op == Op::CreateKey) {
                made = CreateKey(key, sub, cls, options, sam, sd);
            } else {
                auto opened = OpenKey(key, sub, options, sam);
                made = opened.ok() ? Result<Created>::Ok(Created{opened.value, 0})
                                   : Result<Created>::Fail(opened.error);
            }
            if (!made.ok()) {
                return fail(made.error);
            }
            s.handles.insert(Handle(made.value.key));
            out.U64(Handle(made.value.key));
            if (op == Op::CreateKey) {
                out.U32(made.value.disposition);
            }
            return out;
        }
        default:
            break;
    }
    // Every other call names a key handle first.
    std::u16string text;
    DWORD number = 0;
    DWORD type = 0;
    std::vector<BYTE> bytes;
    const void* sd = nullptr;
    bool noData = false;
    switch (op) {
        case Op::QueryValue:
        case Op::DeleteValue:
            text = r.Text();
            break;
        case Op::SetValue:
            text = r.Text();
            type = r.U32();
            noData = r.U8() != 0;
            if (noData) {
                number = r.U32();
            } else {
                bytes = r.Bytes();
            }
            break;
        case Op::EnumKey:
        case Op::EnumValue:
        case Op::GetKeySecurity:
            number = r.U32();
            break;
        case Op::DeleteKey:
            text = r.Text();
            number = r.U32();
            break;
        case Op::DeleteTree:
            text = r.Text();
            number = r.U8();
            break;
        case Op::SetKeySecurity:
            number = r.U32();
            sd = ReadDescriptor(r, bytes);
            break;
        case Op::CloseKey:
        case Op::CheckKey:
        case Op::QueryInfo:
            break;
        default:
            s.closing = true;
            return fail(ERROR_INVALID_FUNCTION);
    }
    if (!complete()) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!Owns(s, handle)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    switch (op) {
        case Op::CloseKey: {
            DWORD e = CloseKey(key);
            s.handles.erase(handle);
            return fail(e);
        }
        case Op::CheckKey:
            return fail(CheckKey(key));
        case Op::QueryValue: {
            auto v = QueryValue(key, text);
            if (v.ok()) {
                WriteValue(out, v.value);
            }
            return v.ok() ? out : fail(v.error);
        }
        case Op::SetValue:
            return fail(noData ? SetValue(key, text, type, nullptr, number)
                               : SetValue(key, text, type, bytes.data(), bytes.size()));
        case Op::DeleteValue:
            return fail(DeleteValue(key, text));
        case Op::EnumKey: {
            FILETIME written{};
            auto name = EnumKey(key, number, &written);
            if (!name.ok()) {
                return fail(name.error);
            }
            out.Text(name.value).U32(written.dwLowDateTime).U32(written.dwHighDateTime);
            return out;
        }
        case Op::EnumValue: {
            auto v = EnumValue(key, number);
            if (v.ok()) {
                WriteValue(out, v.value);
            }
            return v.ok() ? out : fail(v.error);
        }
        case Op::QueryInfo: {
            auto info = QueryInfo(key);
            if (!info.ok()) {
                return fail(info.error);
            }
            const KeyInfo& i = info.value;
            out.U32(i.subKeys).U32(i.maxSubKeyLength).U32(i.values).U32(i.maxValueNameLength);
            out.U32(i.maxValueLength).U32(i.securityLength);
            out.U32(i.lastWrite.dwLowDateTime).U32(i.lastWrite.dwHighDateTime);
            return out;
        }
        case Op::DeleteKey:
            return fail(DeleteKey(key, text, number));
        case Op::DeleteTree:
            return fail(DeleteTree(key, text, number != 0));
        case Op::GetKeySecurity: {
            auto got = GetKeySecurity(key, number);
            if (got.ok()) {
                out.Bytes(got.value.data(), got.value.size());
            }
            return got.ok() ? out : fail(got.error);
        }
        case Op::SetKeySecurity:
            return fail(SetKeySecurity(key, number, sd));
        default:
            return fail(ERROR_INVALID_FUNCTION);
    }
}

// How a transaction's loop ended.
enum class End { Commit, Rollback, Lost };

// Serves calls until the connection ends or, inside a transaction (`deadline` set), until its
// Commit or Rollback. A Begin nests a transaction (a savepoint inside an outer one).
End Serve(Session& s, const Clock::time_point* deadline) {
    std::vector<BYTE> frame;
    while (!s.closing) {
        int timeoutMs = -1;
        if (deadline != nullptr) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        if (wire::ReceiveFrame(s.fd, frame, timeoutMs) != 0) {
            s.closing = true;
            break;
        }
        Reader r(frame);
        const auto op = static_cast<Op>(r.U8());
        Writer reply;
        if (op == Op::Commit || op == Op::Rollback) {
            if (!r.complete() || deadline == nullptr) {
                s.closing = true;
                break;
            }
            return op == Op::Commit ? End::Commit : End::Rollback;
        }
        if (op == Op::Begin) {
            if (!r.complete()) {
                s.closing = true;
                break;
            }
            const Clock::time_point limit =
                deadline != nullptr ? *deadline : Clock::now() + kTransactionLimit;
            End end = End::Lost;
            DWORD result = RunInOneTransaction([&]() -> DWORD {
                if (!wire::SendFrame(s.fd, Answer(ERROR_SUCCESS).bytes())) {
                    s.closing = true;
                    return ERROR_CANCELLED;
                }
                end = Serve(s, &limit);
                return end == End::Commit ? ERROR_SUCCESS : ERROR_CANCELLED;
            });
            if (end == End::Lost) {
                // Never began, or the client went away or ran out of time: nothing it did stays.
                if (result != ERROR_CANCELLED && !s.closing) {
                    reply = Answer(result);
                } else {
                    s.closing = true;
                    break;
                }
            } else {
                reply = Answer(end == End::Commit ? result : ERROR_SUCCESS);
            }
        } else {
            reply = ServeCall(s, op, r);
        }
        if (!wire::SendFrame(s.fd, reply.bytes())) {
            s.closing = true;
        }
    }
    return End::Lost;
}

void ServeConnection(int fd, uid_t uid, gid_t gid) {
    UniqueFd owned(fd);
    Session s;
    s.fd = fd;
    try {
        ScopedRegistryCaller caller(uid, gid);
        Serve(s, nullptr);
        for (uint64_t handle : s.handles) {
            CloseKey(ToKey(handle));
        }
    } catch (...) {
        // The connection ends; the service serves on.
    }
    EndConnection(uid);
}

DWORD Listen(const std::string& path, UniqueFd& out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return ERROR_ALREADY_EXISTS;
        }
        ::unlink(path.c_str());  // a stale socket of a service that is gone
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return ERROR_BAD_PATHNAME;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 128) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ServeRegistry(int stopFd, const std::function<void()>& listening) {
    auto db = Database::ForThisThread();  // creates the database and its folder, owner-only
    if (!db.ok()) {
        return db.error;
    }
    auto path = ServiceSocketPath();
    if (!path.ok()) {
        return path.error;
    }
    UniqueFd listener;
    if (DWORD e = Listen(path.value, listener)) {
        return e;
    }
    listening();
    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
            !AdmitConnection(cred.uid)) {
            ::close(client);
            continue;
        }
        try {
            std::thread(ServeConnection, client, cred.uid, cred.gid).detach();
        } catch (...) {
            EndConnection(cred.uid);
            ::close(client);
        }
    }
    ::unlink(path.value.c_str());
    return ERROR_SUCCESS;
}

}  // namespace win32::registry

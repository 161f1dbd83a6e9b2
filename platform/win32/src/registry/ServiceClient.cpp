/*
 * Carries one process's registry operations to the machine's registry service over a Unix stream
 * socket, with one request frame and one reply frame per call. Each operation builds a request
 * with Request, which puts the op byte first, then appends handle numbers, text and integers, and
 * sends it through Call. Call takes turns on the single process-wide Connection and reconnects
 * when the descriptor is gone, the process has forked or the socket path has changed. The reply's
 * first four bytes are a Win32 error, and Decoded turns the rest into the result.
 * RunInOneTransaction keeps the connection's lock from Begin to Commit or Rollback, so no other
 * thread's call lands inside the change.
 */
#include "registry/ServiceClient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/UniqueFd.h"
#include "machine/MachineRoot.h"
#include "registry/Handles.h"
#include "registry/Service.h"
#include "registry/ServiceWire.h"
#include "security/Descriptor.h"

namespace win32::registry {

Result<std::string> ServiceSocketPath() {
    return MachinePath("registry/socket");
}

namespace {

// Atomic, so a thread switching the service on does not race with calls on other threads that read
// it in ThroughService.
std::atomic<bool> g_forceService{false};

}  // namespace

void UseRegistryServiceForThisProcess(bool use) {
    g_forceService = use;
}

namespace service {

using wire::Op;
using wire::Reader;
using wire::Writer;

// Forced use wins. Root (effective uid 0) goes direct. Anyone else goes direct only when the
// machine root can be stat'ed and is owned by them. Example: euid 1000 with a root owned by 1000
// answers false; a root owned by 0, or a failing stat, answers true.
bool ThroughService() {
    if (g_forceService) {
        return true;
    }
    const uid_t me = ::geteuid();
    if (me == 0) {
        return false;
    }
    auto root = MachineRoot();
    struct stat st {};
    return !root.ok() || ::stat(root.value.c_str(), &st) != 0 || st.st_uid != me;
}

namespace {

// The process's one connection to the service. Calls take turns on it; a thread inside a
// transaction keeps it until the transaction ends, so the calls of one change are its own.
struct Connection {
    // Recursive because RunInOneTransaction holds it while the calls of its work lock it again in
    // Call on the same thread.
    std::recursive_mutex lock;
    UniqueFd fd;
    // The path and pid recorded at connect let Call tell a connection made before a fork, or to
    // another machine's socket, from one it may use.
    std::string path;
    pid_t pid = 0;
};

Connection& TheConnection() {
    static Connection* connection = new Connection;  // used by static destructors closing keys
    return *connection;
}

void ReportMissingService(const std::string& path) {
    static std::once_flag once;
    // Printed once per process, however many calls later fail to connect.
    std::call_once(once, [&] {
        std::fprintf(stderr,
                     "The registry service of this machine does not answer at %s; a process "
                     "that is not the machine's owner reaches the registry only through it "
                     "(start it with start-registry).\n",
                     path.c_str());
    });
}

// The path and pid are recorded even when connecting fails. The descriptor then stays empty, so
// the next Call tries again.
DWORD Connect(Connection& c, const std::string& path) {
    c.fd.reset();
    c.path = path;
    c.pid = ::getpid();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs the terminating NUL, so a path as long as sun_path itself is refused.
    if (path.size() >= sizeof address.sun_path) {
        return ERROR_BAD_PATHNAME;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return Win32ErrorFromErrno(errno);
    }
    if (RetryOnEintr([&] {
            return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }) != 0) {
        // Every connect failure, whatever errno says, reaches the caller as
        // ERROR_SERVICE_NOT_ACTIVE.
        ReportMissingService(path);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    c.fd = std::move(fd);
    return ERROR_SUCCESS;
}

// Sends one request and answers the reply's error and the rest of the reply.
struct Reply {
    DWORD error = ERROR_SUCCESS;
    std::vector<BYTE> frame;
};

// storage is the caller's buffer. The reply is received into it and then moved out as the Reply's
// frame, so it is left empty afterwards.
Reply Call(const Writer& request, std::vector<BYTE>& storage) {
    Connection& c = TheConnection();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    auto path = ServiceSocketPath();
    if (!path.ok()) {
        return {path.error, {}};
    }
    // A connection inherited through fork, or one to another machine, is not this process's.
    if (!c.fd.valid() || c.pid != ::getpid() || c.path != path.value) {
        if (c.pid != ::getpid()) {
            (void)c.fd.release();  // the parent's: closing our copy is all we may do
        }
        if (DWORD e = Connect(c, path.value)) {
            return {e, {}};
        }
    }
    // A failed send or receive drops the connection, so the next call starts on a fresh one.
    if (!wire::SendFrame(c.fd.get(), request.bytes()) ||
        wire::ReceiveFrame(c.fd.get(), storage, -1) != 0) {
        c.fd.reset();  // the service went away: its handles went with it
        return {ERROR_SERVICE_NOT_ACTIVE, {}};
    }
    Reader r(storage);
    DWORD error = r.U32();
    if (!r.ok()) {
        // A reply too short to hold the four-byte error is treated like a broken stream, and the
        // connection is dropped.
        c.fd.reset();
        return {ERROR_INVALID_DATA, {}};
    }
    // The error is cut off so the frame starts at the payload, where Decoded's reader begins.
    // Example: a reply of 4 error bytes and 12 payload bytes leaves a 12-byte frame.
    storage.erase(storage.begin(), storage.begin() + 4);
    return {error, std::move(storage)};
}

Reply Call(const Writer& request) {
    std::vector<BYTE> storage;
    return Call(request, storage);
}

// The service reads this byte first to choose the operation, and the rest of the request follows
// in the order each operation writes it.
Writer Request(Op op) {
    Writer w;
    w.U8(static_cast<uint8_t>(op));
    return w;
}

// The key's pointer bits travel as a 64-bit handle number. The numbers the service answers come
// back as keys through ToKey.
uint64_t Handle(HKEY key) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
}

// Decodes a reply's payload; a malformed one is ERROR_INVALID_DATA.
template <typename T, typename Decode>
Result<T> Decoded(const Reply& reply, Decode&& decode) {
    // A service error is passed on as it is, without looking at the payload.
    if (reply.error != ERROR_SUCCESS) {
        return Result<T>::Fail(reply.error);
    }
    Reader r(reply.frame);
    T value = decode(r);
    // The payload is decoded first and then discarded unless the reader ends complete, so a short
    // or malformed payload answers ERROR_INVALID_DATA.
    return r.complete() ? Result<T>::Ok(std::move(value)) : Result<T>::Fail(ERROR_INVALID_DATA);
}

// The field order, name then type then data, must match the order the service writes them in.
ValueData ReadValue(Reader& r) {
    ValueData v;
    v.name = r.Text();
    v.type = r.U32();
    v.data = r.Bytes();
    return v;
}

// Sends a tag byte of None for a null descriptor, or Invalid when it cannot be parsed. Otherwise
// it sends Given followed by the descriptor's self-relative bytes, so the service always receives
// a tag rather than the client failing on its own.
void WriteDescriptor(Writer& w, const void* securityDescriptor) {
    if (securityDescriptor == nullptr) {
        w.U8(static_cast<uint8_t>(wire::Descriptor::None));
        return;
    }
    auto d = security::ParseDescriptor(securityDescriptor);
    if (!d.ok()) {
        w.U8(static_cast<uint8_t>(wire::Descriptor::Invalid));
        return;
    }
    auto bytes = security::SerializeSelfRelative(d.value);
    w.U8(static_cast<uint8_t>(wire::Descriptor::Given)).Bytes(bytes.data(), bytes.size());
}

}  // namespace

Result<HKEY> OpenKey(HKEY parent, std::u16string_view subKey, DWORD options, REGSAM sam) {
    Writer w = Request(Op::OpenKey);
    w.U64(Handle(parent)).Text(subKey).U32(options).U32(sam);
    return Decoded<HKEY>(Call(w), [](Reader& r) { return ToKey(r.U64()); });
}

Result<Created> CreateKey(HKEY parent, std::u16string_view subKey, std::u16string_view className,
                          DWORD options, REGSAM sam, const void* securityDescriptor) {
    Writer w = Request(Op::CreateKey);
    w.U64(Handle(parent)).Text(subKey).Text(className).U32(options).U32(sam);
    WriteDescriptor(w, securityDescriptor);
    return Decoded<Created>(Call(w), [](Reader& r) {
        Created c;
        c.key = ToKey(r.U64());
        c.disposition = r.U32();
        return c;
    });
}

DWORD CloseKey(HKEY key) {
    // Predefined keys are never held by the service, so closing one answers success without a
    // round trip.
    if (IsPredefined(key)) {
        return ERROR_SUCCESS;
    }
    return Call(Request(Op::CloseKey).U64(Handle(key))).error;
}

DWORD CheckKey(HKEY key) {
    return Call(Request(Op::CheckKey).U64(Handle(key))).error;
}

Result<ValueData> QueryValue(HKEY key, std::u16string_view name) {
    return Decoded<ValueData>(Call(Request(Op::QueryValue).U64(Handle(key)).Text(name)), ReadValue);
}

DWORD SetValue(HKEY key, std::u16string_view name, DWORD type, const BYTE* data, size_t size) {
    // Oversized data is refused before any request is built.
    if (size > wire::kMaxFrame / 2) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    Writer w = Request(Op::SetValue);
    w.U64(Handle(key)).Text(name).U32(type);
    // A flag byte of 1 carries only the size when there is no data, and a flag of 0 carries the
    // bytes themselves.
    if (data == nullptr && size > 0) {
        w.U8(1).U32(static_cast<uint32_t>(size));  // the service answers as for a bad pointer
    } else {
        w.U8(0).Bytes(data, size);
    }
    return Call(w).error;
}

DWORD DeleteValue(HKEY key, std::u16string_view name) {
    return Call(Request(Op::DeleteValue).U64(Handle(key)).Text(name)).error;
}

Result<std::u16string> EnumKey(HKEY key, DWORD index, FILETIME* lastWrite) {
    FILETIME written{};
    auto name = Decoded<std::u16string>(Call(Request(Op::EnumKey).U64(Handle(key)).U32(index)),
                                        [&](Reader& r) {
                                            std::u16string text = r.Text();
                                            written.dwLowDateTime = r.U32();
                                            written.dwHighDateTime = r.U32();
                                            return text;
                                        });
    // lastWrite is written only on success, so a failing enumeration leaves the caller's value
    // untouched.
    if (name.ok() && lastWrite != nullptr) {
        *lastWrite = written;
    }
    return name;
}

Result<ValueData> EnumValue(HKEY key, DWORD index) {
    return Decoded<ValueData>(Call(Request(Op::EnumValue).U64(Handle(key)).U32(index)), ReadValue);
}

Result<KeyInfo> QueryInfo(HKEY key) {
    // These eight numbers are read in exactly the order the service writes them.
    return Decoded<KeyInfo>(Call(Request(Op::QueryInfo).U64(Handle(key))), [](Reader& r) {
        KeyInfo info;
        info.subKeys = r.U32();
        info.maxSubKeyLength = r.U32();
        info.values = r.U32();
        info.maxValueNameLength = r.U32();
        info.maxValueLength = r.U32();
        info.securityLength = r.U32();
        info.lastWrite.dwLowDateTime = r.U32();
        info.lastWrite.dwHighDateTime = r.U32();
        return info;
    });
}

DWORD DeleteKey(HKEY key, std::u16string_view subKey, REGSAM sam) {
    return Call(Request(Op::DeleteKey).U64(Handle(key)).Text(subKey).U32(sam)).error;
}

DWORD DeleteTree(HKEY key, std::u16string_view subKey, bool includeSelf) {
    return Call(Request(Op::DeleteTree).U64(Handle(key)).Text(subKey).U8(includeSelf ? 1 : 0))
        .error;
}

Result<std::vector<BYTE>> GetKeySecurity(HKEY key, SECURITY_INFORMATION info) {
    return Decoded<std::vector<BYTE>>(Call(Request(Op::GetKeySecurity).U64(Handle(key)).U32(info)),
                                      [](Reader& r) { return r.Bytes(); });
}

DWORD SetKeySecurity(HKEY key, SECURITY_INFORMATION info, const void* securityDescriptor) {
    Writer w = Request(Op::SetKeySecurity);
    w.U64(Handle(key)).U32(info);
    WriteDescriptor(w, securityDescriptor);
    return Call(w).error;
}

// The work's own calls lock the same recursive mutex again and so run inside the change. If Begin
// fails, the work never runs. A work error or an exception sends Rollback, and success answers
// Commit's error.
DWORD RunInOneTransaction(const std::function<DWORD()>& work) {
    Connection& c = TheConnection();
    std::lock_guard<std::recursive_mutex> guard(c.lock);  // the connection is this change's
    if (DWORD e = Call(Request(Op::Begin)).error) {
        return e;
    }
    DWORD result = ERROR_INTERNAL_ERROR;
    try {
        result = work();
    } catch (...) {
        (void)Call(Request(Op::Rollback));
        throw;
    }
    if (result != ERROR_SUCCESS) {
        (void)Call(Request(Op::Rollback));
        return result;
    }
    return Call(Request(Op::Commit)).error;
}

}  // namespace service
}  // namespace win32::registry

// The registry's calls as the service serves them: each request read whole, its handle checked
// against the connection's own, and the registry's operation run as the connection's user.
#include "registry/ServiceCalls.h"

#include "registry/Handles.h"
#include "registry/Registry.h"
#include "security/Descriptor.h"

namespace win32::registry::serving {

using wire::Op;
using wire::Reader;
using wire::Writer;

namespace {

// A connection's open handles are bounded, as a process's are.
constexpr size_t kMaxHandlesPerConnection = 65536;

// The key's pointer value, widened to 64 bits, serves both as the wire handle and as the key in
// the connection's sets.
uint64_t Handle(HKEY key) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
}

// A handle the client may name: a predefined key, or one its connection opened.
bool Owns(const CallState& s, uint64_t value) {
    // The subtraction is unsigned, so a value below HKEY_CLASSES_ROOT wraps to a huge number and
    // fails. Only the 256 values from HKEY_CLASSES_ROOT upward pass as predefined keys. Retired
    // handles count only while a change is being replayed.
    return value - Handle(HKEY_CLASSES_ROOT) < 0x100 || s.handles.count(value) != 0 ||
           (s.replaying && s.retired.count(value) != 0);
}

// A descriptor argument as the operations take it: null, or a pointer to bytes that are either
// a checked self-relative descriptor or ones every parse refuses.
const void* ReadDescriptor(Reader& r, std::vector<BYTE>& storage) {
    // The returned pointer refers into `storage`, so the caller must keep that vector alive until
    // the operation has run.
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
    // A descriptor that is given but fails to parse, or has an unknown kind byte, must not turn
    // into null. Null would mean the default security, so zeroed bytes with revision 0 are passed
    // instead and the operation refuses them.
    storage.assign(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);  // revision 0: never valid
    return storage.data();
}

void WriteValue(Writer& w, const ValueData& v) {
    // The client decodes these fields in this same order: name, type, then data.
    w.Text(v.name).U32(v.type).Bytes(v.data.data(), v.data.size());
}

}  // namespace

// Every answer starts with this error code; successful calls append their results after it.
Writer Answer(DWORD error) {
    Writer w;
    w.U32(error);
    return w;
}

DWORD ErrorOf(const Writer& answer) {
    Reader r(answer.bytes());
    return r.U32();
}

// The six operations that store something. Opening, closing and every read return false.
bool ChangesRegistry(Op op) {
    switch (op) {
        case Op::CreateKey:
        case Op::SetValue:
        case Op::DeleteValue:
        case Op::DeleteKey:
        case Op::DeleteTree:
        case Op::SetKeySecurity:
            return true;
        default:
            return false;
    }
}

Writer ServeCall(CallState& s, Op op, Reader& r) {
    const uint64_t handle = r.U64();
    const HKEY key = ToKey(handle);
    // Results are appended to `out`. Each failure returns a fresh answer holding only the error,
    // so partial results are never sent.
    Writer out = Answer(ERROR_SUCCESS);
    // Reads the rest of the request; a malformed one ends the connection.
    auto complete = [&] {
        // Leftover or missing bytes both count as malformed.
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
            // The wire layout differs by operation: only a create carries a class name and a
            // descriptor.
            std::u16string cls = op == Op::CreateKey ? r.Text() : std::u16string();
            DWORD options = r.U32();
            REGSAM sam = r.U32();
            std::vector<BYTE> sdBytes;
            const void* sd = op == Op::CreateKey ? ReadDescriptor(r, sdBytes) : nullptr;
            if (!complete()) {
                return fail(ERROR_INVALID_PARAMETER);
            }
            // Ownership is checked only after the request has been read whole, so a malformed
            // request always ends the connection.
            if (!Owns(s, handle)) {
                return fail(ERROR_INVALID_HANDLE);
            }
            // The limit is checked before opening, so no key is opened that could not be recorded.
            // The 65537th open handle is refused.
            if (s.handles.size() >= kMaxHandlesPerConnection) {
                return fail(ERROR_NOT_ENOUGH_MEMORY);
            }
            Result<Created> made = Result<Created>::Fail(ERROR_INTERNAL_ERROR);
            if (op == Op::CreateKey) {
                made = CreateKey(key, sub, cls, options, sam, sd);
            } else {
                auto opened = OpenKey(key, sub, options, sam);
                // An open has no disposition; the 0 stored here is never sent, because only
                // creates write it.
                made = opened.ok() ? Result<Created>::Ok(Created{opened.value, 0})
                                   : Result<Created>::Fail(opened.error);
            }
            if (!made.ok()) {
                return fail(made.error);
            }
            // Recording the handle is what lets later calls from this connection name it.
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
            // The flag byte chooses between a null data pointer with a bare size and carried
            // bytes. This lets the registry apply its own handling of a null buffer.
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
            // For enumerations `number` is the index; for GetKeySecurity it is the
            // SECURITY_INFORMATION.
            number = r.U32();
            break;
        case Op::DeleteKey:
            text = r.Text();
            number = r.U32();
            break;
        case Op::DeleteTree:
            text = r.Text();
            // Here `number` carries `includeSelf` as one byte.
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
            // An unknown operation code is treated as malformed and ends the connection.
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
            // The handle leaves the connection's set whatever CloseKey returned.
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
            // The name is followed by the low half and then the high half of the last-write time.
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
            // This field order must match the client's decoding of KeyInfo.
            out.U32(i.subKeys).U32(i.maxSubKeyLength).U32(i.values).U32(i.maxValueNameLength);
            out.U32(i.maxValueLength).U32(i.securityLength);
            out.U32(i.lastWrite.dwLowDateTime).U32(i.lastWrite.dwHighDateTime);
            return out;
        }
        case Op::DeleteKey:
            // Here `number` is the REGSAM view selector.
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

}  // namespace win32::registry::serving

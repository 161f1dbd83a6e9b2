// The registry service's messages: each request and answer is one frame, a 32-bit length and
// that many bytes. A request starts with its operation; an answer with its Win32 error. Numbers
// are little-endian; texts are UTF-16 with their length in characters; byte strings carry their
// length. A frame that does not read whole and exactly ends the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "minwindef.h"

namespace win32::registry::wire {

enum class Op : uint8_t {
    OpenKey = 1,
    CreateKey,
    CloseKey,
    CheckKey,
    QueryValue,
    SetValue,
    DeleteValue,
    EnumKey,
    EnumValue,
    QueryInfo,
    DeleteKey,
    DeleteTree,
    GetKeySecurity,
    SetKeySecurity,
    // One change made of the calls up to the matching Commit or Rollback.
    Begin,
    Commit,
    Rollback,
};

// The largest frame either side accepts (a value's data plus its name fits well inside).
inline constexpr uint32_t kMaxFrame = 64u << 20;

// A security descriptor argument: none, the self-relative bytes, or one the caller could not
// read (the operation then fails as it does for an invalid descriptor).
enum class Descriptor : uint8_t { None = 0, Given = 1, Invalid = 2 };

class WIN32_INTERNAL Writer {
public:
    Writer& U8(uint8_t v);
    Writer& U32(uint32_t v);
    Writer& U64(uint64_t v);
    Writer& Bytes(const void* data, size_t size);
    Writer& Text(std::u16string_view text);
    const std::vector<BYTE>& bytes() const { return out_; }

private:
    std::vector<BYTE> out_;
};

class WIN32_INTERNAL Reader {
public:
    explicit Reader(const std::vector<BYTE>& frame) : p_(frame.data()), left_(frame.size()) {}
    uint8_t U8();
    uint32_t U32();
    uint64_t U64();
    std::vector<BYTE> Bytes();
    std::u16string Text();
    // Every read so far was whole.
    bool ok() const { return ok_; }
    // Every read was whole and nothing is left over.
    bool complete() const { return ok_ && left_ == 0; }

private:
    const BYTE* Take(size_t n);
    const BYTE* p_;
    size_t left_;
    bool ok_ = true;
};

// Sends one frame; errno is set when it answers false.
WIN32_INTERNAL bool SendFrame(int fd, const std::vector<BYTE>& body);

// How a frame may arrive. The body grows as its bytes arrive, never ahead of them by more than
// what has arrived (and a first step), so a frame announced large and sent slowly or never costs
// only what was sent.
struct FrameReceipt {
    int waitMs = -1;   // the whole frame arrives within this (-1: no limit)
    int wholeMs = -1;  // and within this from its first byte (-1: no limit)
    int idleMs = -1;   // its first byte arrives within this (-1: no limit), else EAGAIN
    // Asked before the body grows by `bytes`; false refuses the frame (ENOMEM).
    std::function<bool(size_t bytes)> grow;
};

// Receives one frame. Answers 0, or an errno value (ETIMEDOUT for a limit, EAGAIN when no byte
// came within `idleMs`, which leaves the connection as it was, ECONNRESET for a closed connection,
// EMSGSIZE for a frame over the limit, ENOMEM when `grow` refused).
WIN32_INTERNAL int ReceiveFrame(int fd, std::vector<BYTE>& body, const FrameReceipt& receipt);
// Receives one frame, waiting at most `timeoutMs` for it (-1: no limit).
WIN32_INTERNAL int ReceiveFrame(int fd, std::vector<BYTE>& body, int timeoutMs);

}  // namespace win32::registry::wire

/*
 * Encodes and decodes the service's messages and moves them over a stream socket as frames. Writer
 * appends little-endian integers, plus bytes and UTF-16 text each prefixed with a 32-bit length.
 * Reader takes them back from a buffer in the same order. A frame is a four-byte little-endian
 * length followed by that many bytes. SendFrame writes one, and ReceiveFrame waits for one under
 * up to three time limits, growing its buffer in steps and asking a callback for each step's
 * memory first.
 */
#include "registry/ServiceWire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>

namespace win32::registry::wire {

Writer& Writer::U8(uint8_t v) {
    out_.push_back(v);
    return *this;
}
Writer& Writer::U32(uint32_t v) {
    // Low byte first: 0x11223344 goes out as 44 33 22 11.
    for (int i = 0; i < 4; ++i) {
        out_.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    return *this;
}
Writer& Writer::U64(uint64_t v) {
    return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32));
}
Writer& Writer::Bytes(const void* data, size_t size) {
    U32(static_cast<uint32_t>(size));
    const auto* b = static_cast<const BYTE*>(data);
    out_.insert(out_.end(), b, b + size);
    return *this;
}
Writer& Writer::Text(std::u16string_view text) {
    // The prefix counts UTF-16 code units, not bytes: u"ab" becomes 02 00 00 00 61 00 62 00.
    U32(static_cast<uint32_t>(text.size()));
    for (char16_t c : text) {
        out_.push_back(static_cast<BYTE>(c));
        out_.push_back(static_cast<BYTE>(c >> 8));
    }
    return *this;
}

const BYTE* Reader::Take(size_t n) {
    // Once one read runs short, ok_ stays false and every later read yields zero or empty. A
    // caller can therefore read a whole request and check once at the end.
    if (!ok_ || n > left_) {
        ok_ = false;
        return nullptr;
    }
    const BYTE* at = p_;
    p_ += n;
    left_ -= n;
    return at;
}
uint8_t Reader::U8() {
    const BYTE* b = Take(1);
    return b == nullptr ? 0 : b[0];
}
uint32_t Reader::U32() {
    const BYTE* b = Take(4);
    if (b == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
uint64_t Reader::U64() {
    // The low half is read in its own statement because two U32 calls in one expression would be
    // unsequenced and could read the halves in either order.
    uint64_t low = U32();
    return low | static_cast<uint64_t>(U32()) << 32;
}
std::vector<BYTE> Reader::Bytes() {
    uint32_t n = U32();
    const BYTE* b = Take(n);
    return b == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(b, b + n);
}
std::u16string Reader::Text() {
    uint32_t n = U32();
    // Widened before doubling, so a count near 2^32 cannot wrap to a small size.
    const BYTE* b = Take(size_t{n} * 2);
    std::u16string out;
    if (b != nullptr) {
        out.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
        }
    }
    return out;
}

namespace {

bool SendAll(int fd, const BYTE* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a peer that has closed produce an error here rather than raise
        // SIGPIPE in the process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A send of 0 bytes would otherwise loop without end, so it fails the frame.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

using SteadyClock = std::chrono::steady_clock;

// Reads what has arrived, between 1 and `size` bytes, before `deadline` (none when `limited` is
// false); `got` is how many.
int ReceiveSome(int fd, BYTE* data, size_t size, bool limited, SteadyClock::time_point deadline,
                size_t& got) {
    for (;;) {
        // Without a limit there is no poll, and recv blocks until data arrives or the peer closes.
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              SteadyClock::now());
            if (left.count() <= 0) {
                return ETIMEDOUT;
            }
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return errno;
            }
            if (ready == 0) {
                return ETIMEDOUT;
            }
        }
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            // The peer closed. This is reported as ECONNRESET because 0 already means success to
            // the callers.
            return ECONNRESET;
        }
        got = static_cast<size_t>(n);
        return 0;
    }
}

// A frame's body starts this large and doubles while its bytes arrive.
constexpr size_t kFirstStep = 64 << 10;

}  // namespace

bool SendFrame(int fd, const std::vector<BYTE>& body) {
    if (body.size() > kMaxFrame) {
        errno = EMSGSIZE;
        return false;
    }
    Writer head;
    head.U32(static_cast<uint32_t>(body.size()));
    return SendAll(fd, head.bytes().data(), head.bytes().size()) &&
           SendAll(fd, body.data(), body.size());
}

int ReceiveFrame(int fd, std::vector<BYTE>& body, const FrameReceipt& receipt) {
    // Waiting for a frame to start is kept apart from receiving it. An idle connection answers
    // EAGAIN after idleMs without anything having been read, so the caller can tell a quiet peer
    // from a stalled frame.
    if (receipt.idleMs >= 0) {
        pollfd p{fd, POLLIN, 0};
        const auto until = SteadyClock::now() + std::chrono::milliseconds(receipt.idleMs);
        for (int ready = 0; ready <= 0;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
            // With exactly 0 ms left, one last poll without waiting is still made.
            if (left.count() < 0) {
                return EAGAIN;
            }
            ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
            // On EINTR, ready stays below 1, so the loop polls again with the time then left.
            if (ready < 0 && errno != EINTR) {
                return errno;
            }
            if (ready == 0) {
                return EAGAIN;
            }
        }
    }
    bool limited = receipt.waitMs >= 0;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(receipt.waitMs);
    BYTE head[4];
    for (size_t have = 0; have < sizeof head;) {
        size_t got = 0;
        if (int e = ReceiveSome(fd, head + have, sizeof head - have, limited, deadline, got)) {
            return e;
        }
        // For example, waitMs -1 with wholeMs 10000 waits without bound for the first byte, then
        // allows 10 s for the rest. With both set, the earlier of the two deadlines holds.
        if (have == 0 && receipt.wholeMs >= 0) {
            // The frame has begun: the rest follows within its own limit.
            const auto whole = SteadyClock::now() + std::chrono::milliseconds(receipt.wholeMs);
            deadline = limited ? std::min(deadline, whole) : whole;
            limited = true;
        }
        have += got;
    }
    const uint32_t size = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                          static_cast<uint32_t>(head[2]) << 16 |
                          static_cast<uint32_t>(head[3]) << 24;
    // Checked before any memory is asked of grow.
    if (size > kMaxFrame) {
        return EMSGSIZE;
    }
    body.clear();
    for (size_t filled = 0; filled < size;) {
        if (filled == body.size()) {
            // The buffer grows with what arrives. A 300 KiB frame grows to 64, 128, 256 and then
            // 300 KiB, asking grow for 64, 64, 128 and 44 KiB. A peer that announces kMaxFrame but
            // sends little gets only 64 KiB.
            const size_t next = std::min<size_t>(size, std::max(kFirstStep, 2 * filled));
            if (receipt.grow && !receipt.grow(next - filled)) {
                // Returns with body partly filled, and memory already granted by grow is not given
                // back here.
                return ENOMEM;
            }
            body.resize(next);
        }
        size_t got = 0;
        if (int e = ReceiveSome(fd, body.data() + filled, body.size() - filled, limited, deadline,
                                got)) {
            return e;
        }
        filled += got;
    }
    return 0;
}

int ReceiveFrame(int fd, std::vector<BYTE>& body, int timeoutMs) {
    // The receipt's other limits keep the defaults FrameReceipt gives them.
    FrameReceipt receipt;
    receipt.waitMs = timeoutMs;
    return ReceiveFrame(fd, body, receipt);
}

}  // namespace win32::registry::wire

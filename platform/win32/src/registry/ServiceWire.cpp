#include "registry/ServiceWire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace win32::registry::wire {

Writer& Writer::U8(uint8_t v) {
    out_.push_back(v);
    return *this;
}
Writer& Writer::U32(uint32_t v) {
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
    U32(static_cast<uint32_t>(text.size()));
    for (char16_t c : text) {
        out_.push_back(static_cast<BYTE>(c));
        out_.push_back(static_cast<BYTE>(c >> 8));
    }
    return *this;
}

const BYTE* Reader::Take(size_t n) {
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
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes before `deadline` (none when `limited` is false).
int ReceiveAll(int fd, BYTE* data, size_t size, bool limited,
               std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return ETIMEDOUT;
            }
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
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
            return ECONNRESET;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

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

int ReceiveFrame(int fd, std::vector<BYTE>& body, int timeoutMs) {
    const bool limited = timeoutMs >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    BYTE head[4];
    if (int e = ReceiveAll(fd, head, sizeof head, limited, deadline)) {
        return e;
    }
    const uint32_t size = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                          static_cast<uint32_t>(head[2]) << 16 |
                          static_cast<uint32_t>(head[3]) << 24;
    if (size > kMaxFrame) {
        return EMSGSIZE;
    }
    body.resize(size);
    return ReceiveAll(fd, body.data(), size, limited, deadline);
}

}  // namespace win32::registry::wire

#include "registry/ServiceSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace win32::registry::serving {

namespace {

// A connection keeps a request buffer up to this size between its requests.
constexpr size_t kKeptFrameBytes = 64 << 10;
// Changes nest this deep at most (each nested level that writes is a savepoint).
constexpr int kMaxDepth = 64;

std::chrono::milliseconds Ms(uint64_t ms) {
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

void Note(Event event, uid_t uid, const std::string& text) {
    struct Seen {
        Clock::time_point last;
        uint64_t quiet = 0;
    };
    static std::mutex lock;
    static auto* seen = new std::map<std::pair<Event, uid_t>, Seen>;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(lock);
    auto [it, first] = seen->try_emplace({event, uid});
    if (!first && now - it->second.last < std::chrono::minutes(1)) {
        ++it->second.quiet;
        return;
    }
    std::string line = "registry-service: user " + std::to_string(uid) + ": " + text;
    if (it->second.quiet > 0) {
        line += " (and " + std::to_string(it->second.quiet) + " more like it not logged)";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    it->second = Seen{now, 0};
}

Clock::time_point Session::ChangeEnds() const {
    return writing_ ? std::min(changeEnds_, writingSince_ + Ms(service_.settings.writeHoldLimitMs))
                    : changeEnds_;
}

bool Session::Receive() {
    wire::FrameReceipt receipt;
    receipt.wholeMs = static_cast<int>(service_.settings.frameLimitMs);
    if (depth_ > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(ChangeEnds() - Clock::now());
        receipt.waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    }
    receipt.grow = [this](size_t bytes) {
        if (!service_.shares.TakeFrameMemory(uid_, bytes)) {
            return false;
        }
        frameBytes_ += bytes;
        return true;
    };
    const int e = wire::ReceiveFrame(fd_, frame_, receipt);
    switch (e) {
        case 0:
            return true;
        case ECONNRESET:
            break;  // the client is done
        case ETIMEDOUT:
            if (depth_ > 0 && Clock::now() >= ChangeEnds()) {
                Note(Event::ChangeTooLong, uid_,
                     writing_ ? "a change held the registry's writes past its limit; it was "
                                "undone and its connection closed"
                              : "a change ran past its limit; it was undone and its connection "
                                "closed");
            } else {
                Note(Event::RequestTooSlow, uid_,
                     "a request did not arrive whole within its limit; its connection was "
                     "closed");
            }
            break;
        case ENOMEM:
            Note(Event::RequestRefused, uid_,
                 "a request would pass the memory the service holds for requests; its "
                 "connection was closed");
            break;
        case EMSGSIZE:
            Note(Event::RequestRefused, uid_,
                 "a request was larger than any request may be; its connection was closed");
            break;
        default:
            Note(Event::Failed, uid_,
                 "reading a request failed (" + std::string(std::strerror(e)) +
                     "); its connection was closed");
            break;
    }
    calls_.closing = true;
    return false;
}

void Session::ReleaseFrame() {
    if (frame_.capacity() > kKeptFrameBytes) {
        std::vector<BYTE>().swap(frame_);
    }
    service_.shares.GiveFrameMemory(uid_, frameBytes_);
    frameBytes_ = 0;
}

// Takes the registry's writes for the change, whose connection holds the user's turn to write;
// gives the turn back when that fails.
DWORD Session::StartWriting() {
    DWORD e = db_.BeginChange();
    for (int level = 1; e == ERROR_SUCCESS && level < depth_; ++level) {
        e = db_.Exec("SAVEPOINT change");
    }
    if (e != ERROR_SUCCESS) {
        if (db_.InChange()) {
            db_.EndChange(false);
        }
        service_.shares.GiveWriteTurn(uid_, Clock::duration::zero());
        return e;
    }
    writing_ = true;
    writingSince_ = Clock::now();
    return ERROR_SUCCESS;
}

DWORD Session::StopWriting(bool commit) {
    const DWORD e = db_.EndChange(commit);
    writing_ = false;
    service_.shares.GiveWriteTurn(uid_, Clock::now() - writingSince_);
    return e;
}

DWORD Session::EndLevel(bool commit) {
    DWORD e = ERROR_SUCCESS;
    if (writing_ && depth_ > 1) {
        // A nested level: its savepoint goes into the outer level, or is undone.
        if (commit) {
            e = db_.Exec("RELEASE change");
        }
        if (!commit || e != ERROR_SUCCESS) {
            db_.Exec("ROLLBACK TO change");
            db_.Exec("RELEASE change");
        }
    } else if (writing_) {
        e = StopWriting(commit);
    }
    --depth_;
    return e;
}

bool Session::Write(Op op, Reader& r, Writer& reply) {
    if (depth_ == 0) {
        // A write of its own holds the user's turn while it runs; the turn comes back after the
        // user's other connection's change, which is bounded.
        const Clock::time_point since = Clock::now();
        if (!service_.shares.TakeWriteTurn(uid_, since + Ms(service_.settings.changeLimitMs))) {
            Note(Event::WriteBusy, uid_,
                 "a write waited for the user's own change past the change limit; it was "
                 "refused as busy");
            reply = Answer(ERROR_BUSY);
            return true;
        }
        reply = ServeCall(calls_, op, r);
        service_.shares.GiveWriteTurn(uid_, Clock::duration::zero());
        return !calls_.closing;
    }
    const bool starting = !writing_;
    if (starting) {
        if (!service_.shares.TakeWriteTurn(uid_, ChangeEnds())) {
            Note(Event::ChangeTooLong, uid_,
                 "a change ran past its limit waiting for its turn to write; it was undone and "
                 "its connection closed");
            return false;
        }
        if (DWORD e = StartWriting()) {
            Note(Event::Failed, uid_,
                 "a change could not begin to write (error " + std::to_string(e) + ")");
            reply = Answer(e);
            return true;
        }
    }
    const int64_t before = db_.Changes();
    reply = ServeCall(calls_, op, r);
    if (starting && writing_ && db_.Changes() == before) {
        StopWriting(false);  // it changed nothing, so it holds nothing
    }
    return !calls_.closing;
}

bool Session::Step(Op op, Reader& r, Writer& reply) {
    switch (op) {
        case Op::Begin:
            if (!r.complete()) {
                return false;
            }
            if (depth_ >= kMaxDepth) {
                Note(Event::RequestRefused, uid_, "a change nested too deep was refused");
                reply = Answer(ERROR_NOT_ENOUGH_MEMORY);
                return true;
            }
            if (depth_ == 0) {
                changeEnds_ = Clock::now() + Ms(service_.settings.changeLimitMs);
            } else if (writing_) {
                if (DWORD e = db_.Exec("SAVEPOINT change")) {
                    reply = Answer(e);
                    return true;
                }
            }
            ++depth_;
            reply = Answer(ERROR_SUCCESS);
            return true;
        case Op::Commit:
        case Op::Rollback:
            if (!r.complete() || depth_ == 0) {
                return false;
            }
            reply = Answer(EndLevel(op == Op::Commit));
            return true;
        default:
            break;
    }
    if (!ChangesRegistry(op)) {
        reply = ServeCall(calls_, op, r);
        return !calls_.closing;
    }
    const bool served = Write(op, r, reply);
    if (served && ErrorOf(reply) == ERROR_NOT_ENOUGH_QUOTA) {
        Note(Event::QuotaReached, uid_,
             "a write was refused: the user hive would hold more than the quota of " +
                 std::to_string(service_.settings.userQuota) + " bytes");
    }
    return served;
}

void Session::Serve() {
    while (!calls_.closing && Receive()) {
        Reader r(frame_);
        const auto op = static_cast<Op>(r.U8());
        Writer reply;
        const bool answer = Step(op, r, reply);
        ReleaseFrame();
        if (!answer || calls_.closing) {
            break;
        }
        if (!wire::SendFrame(fd_, reply.bytes())) {
            break;
        }
    }
    calls_.closing = true;
    // A change left open is undone with its connection (the destructor gives back what it held).
}

}  // namespace win32::registry::serving

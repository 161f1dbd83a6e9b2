/*
 * Serves one connection's requests inside the registry service. Serve loops through Receive, Step,
 * ReleaseFrame and SendFrame. Reads outside a change go straight to ServeCall, and a write outside
 * a change runs under the user's write turn. Inside a change opened by Begin, each writing call is
 * tried in a database write that always answers kUndo, so the stored registry stays as it was
 * while the call's effect lives in the pending overlay. The request and its answer are kept in the
 * journal. The outer Commit replays the journal in one database write and keeps it only if every
 * call answers as before. Nested levels mark the journal length and overlay position so that an
 * inner Rollback can undo back to them. Frame, journal and pending bytes are charged to the user's
 * shares and given back.
 */
#include "registry/ServiceSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "registry/Handles.h"
#include "registry/Registry.h"
#include "registry/Service.h"

namespace win32::registry::serving {

namespace {

// A connection keeps a request buffer up to this size between its requests.
constexpr size_t kKeptFrameBytes = 64 << 10;
// Changes nest this deep at most.
constexpr int kMaxDepth = 64;
// What a trial's work answers so that its transaction is undone.
constexpr DWORD kUndo = ERROR_CANCELLED;

// Only these two answers carry a handle after their error.
bool MakesHandle(Op op) {
    return op == Op::OpenKey || op == Op::CreateKey;
}

// The handle a successful OpenKey or CreateKey answered.
uint64_t HandleIn(const std::vector<BYTE>& answer) {
    // An answer begins with the four-byte error, and a handle-making call's eight-byte handle
    // follows it.
    wire::Reader r(answer);
    (void)r.U32();
    return r.U64();
}

// A call applied again answers as it did: the same bytes, but for the handle it opened.
bool SameAnswer(Op op, const std::vector<BYTE>& before, const std::vector<BYTE>& now) {
    // The replayed call opens a new handle number, so for OpenKey and CreateKey the bytes at
    // offsets 4 to 11 are skipped. Example: two 12-byte answers with the same error compare equal
    // whatever their handles are. When the sizes differ, or an answer is shorter than 12 bytes,
    // the whole answers are compared.
    constexpr size_t kHandleAt = 4;
    constexpr size_t kHandleSize = 8;
    if (!MakesHandle(op) || before.size() != now.size() ||
        before.size() < kHandleAt + kHandleSize) {
        return before == now;
    }
    return std::equal(before.begin(), before.begin() + kHandleAt, now.begin()) &&
           std::equal(before.begin() + kHandleAt + kHandleSize, before.end(),
                      now.begin() + kHandleAt + kHandleSize);
}

std::chrono::milliseconds Ms(uint64_t ms) {
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

// Rate-limits the log to one line per event and user each minute, and counts what it holds back.
// Events that touch every user are keyed under uid 0, so many users together print one line.
// Example: three ConnectionsFull notes within a minute print the first; the next one printed after
// that minute adds "(and 2 more like it not logged)".
void Note(Event event, uid_t uid, const std::string& text) {
    struct Seen {
        Clock::time_point last;
        uint64_t quiet = 0;
    };
    static std::mutex lock;
    static auto* seen = new std::map<std::pair<Event, uid_t>, Seen>;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(lock);
    const bool everyones = event == Event::UsersQuotaReached || event == Event::ConnectionsFull ||
                           event == Event::FreeSpaceLow;
    const uid_t whose = everyones ? 0 : uid;
    auto [it, first] = seen->try_emplace({event, whose});
    // A new key prints at once. A repeat within a minute only increases the quiet count.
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
    // The time and quiet count are reset only when a line is printed.
    it->second = Seen{now, 0};
}

// Returns true once a whole frame has arrived. A change's time running out while the client is
// idle undoes the change and keeps waiting. Every other outcome marks the session closing and
// returns false.
bool Session::Receive() {
    for (;;) {
        wire::FrameReceipt receipt;
        receipt.wholeMs = static_cast<int>(service_.settings.frameLimitMs);
        if (depth_ > 0 && failed_ == ERROR_SUCCESS) {
            // A change that outlives its limit is undone while its client is silent, so its
            // journal is not held on.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(changeEnds_ - Clock::now());
            // The idle limit is what is left of the change's time, plus one, clamped to the int
            // range. Example: 250 ms left gives 251, and a deadline already past gives 0. The
            // limit is set only while an unfailed change is open.
            receipt.idleMs = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
        }
        // Each growth of the buffer is charged to the user's frame memory. The total charged is
        // kept in frameBytes_ so ReleaseFrame can give it back.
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
            case EAGAIN:
                Fail(ERROR_TIMEOUT, Event::ChangeTooLong,
                     "a change ran past its limit of " +
                         std::to_string(service_.settings.changeLimitMs) +
                         " ms; it was undone (its calls are answered with ERROR_TIMEOUT until it "
                         "ends)");
                // Fail has set failed_, so the next pass sets no idle limit and only the
                // whole-frame limit applies.
                continue;
            case ECONNRESET:
                break;  // the client is done
            case ETIMEDOUT:
                Note(Event::RequestTooSlow, uid_,
                     "a request did not arrive whole within its limit; its connection was "
                     "closed");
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
        // Tells Serve to stop after this frame.
        calls_.closing = true;
        return false;
    }
}

// A buffer over 64 KiB is freed, while a smaller one keeps its capacity for the next request.
// Either way, the memory charged for this request goes back to the user's shares.
void Session::ReleaseFrame() {
    if (frame_.capacity() > kKeptFrameBytes) {
        std::vector<BYTE>().swap(frame_);
    }
    service_.shares.GiveFrameMemory(uid_, frameBytes_);
    frameBytes_ = 0;
}

bool Session::Wrote() const {
    // Only a call of a change that wrote starts the journal (see Trial).
    return !journal_.empty();
}

// Charges the request and answer bytes, plus however much the pending overlay has grown since the
// last kept call. Example: a pending size of 5000 against 3000 already charged adds 2000, and a
// shrunken overlay adds 0. The call is refused when the journal already holds changeCalls entries
// or the memory cannot be taken.
bool Session::Keep(Op op, const Writer& answer) {
    const uint64_t bytes = frame_.size() + answer.bytes().size();
    const uint64_t grown = pending_.bytes() > pendingBytes_ ? pending_.bytes() - pendingBytes_ : 0;
    if (journal_.size() >= service_.settings.changeCalls ||
        !service_.shares.TakeFrameMemory(uid_, bytes + grown)) {
        return false;
    }
    journalBytes_ += bytes;
    pendingBytes_ += grown;
    // frame_ is copied because it is reused for the next request.
    journal_.push_back(Kept{op, frame_, answer.bytes()});
    return true;
}

// Forgets the journal entries from index `from` on. Each handle those entries made is pointed at
// an empty key object.
void Session::Drop(size_t from) {
    for (size_t i = from; i < journal_.size(); ++i) {
        if (MakesHandle(journal_[i].op)) {
            // Its key may never have been stored, and another writer may store one under its
            // number: the handle names none.
            (void)ReplaceHandle(ToKey(HandleIn(journal_[i].answer)),
                                KeyObject{db_.path(), {0}, 0, false});
        }
    }
    journal_.resize(std::min(from, journal_.size()));
}

// A failed change first loses its whole journal, and with it its handles. Handles the client
// closed during the change are closed now. Journal, levels and pending state are then freed and
// their memory returned.
void Session::EndChange(DWORD error) {
    if (error != ERROR_SUCCESS) {
        Drop(0);
    }
    for (uint64_t handle : calls_.retired) {
        (void)CloseKey(ToKey(handle));
    }
    calls_.retired.clear();
    std::vector<Kept>().swap(journal_);
    levels_.clear();
    pending_.Clear();
    service_.shares.GiveFrameMemory(uid_, journalBytes_ + pendingBytes_);
    journalBytes_ = 0;
    pendingBytes_ = 0;
}

void Session::Fail(DWORD error, Event event, const std::string& text) {
    Note(event, uid_, text);
    EndChange(error);
    // failed_ is kept only inside an open change, where later calls are answered with it until the
    // outermost Commit or Rollback. At depth 0 there is nothing left to refuse.
    failed_ = depth_ > 0 ? error : ERROR_SUCCESS;
}

// Serves each kept request again in order, skipping the op byte because the step already holds it.
// The time is checked before each step. The first call that answers differently stops the replay.
DWORD Session::Replay(Clock::time_point until, std::string& why) {
    calls_.replaying = true;
    DWORD result = ERROR_SUCCESS;
    for (const Kept& step : journal_) {
        if (Clock::now() > until) {
            why = "a change grew too long to apply again within the write-hold limit of " +
                  std::to_string(service_.settings.writeHoldLimitMs) + " ms; it was undone";
            result = ERROR_TIMEOUT;
            break;
        }
        Reader r(step.request);
        (void)r.U8();
        const Writer again = ServeCall(calls_, step.op, r);
        if (!SameAnswer(step.op, step.answer, again.bytes())) {
            // Example: a kept success that now answers ERROR_FILE_NOT_FOUND fails with that error.
            // A success whose bytes differ in some other way fails as
            // ERROR_TRANSACTIONAL_CONFLICT.
            result =
                ErrorOf(again) != ERROR_SUCCESS ? ErrorOf(again) : ERROR_TRANSACTIONAL_CONFLICT;
            why = "a change no longer applied as its calls were answered (error " +
                  std::to_string(result) + "): another writer changed what it touched; it was " +
                  "undone";
            break;
        }
        if (MakesHandle(step.op)) {
            // The key made again: the client's handle names it, the new one goes.
            const uint64_t made = HandleIn(again.bytes());
            // The newly made key is copied into the handle number the client already holds.
            if (auto object = FindHandle(ToKey(made))) {
                (void)ReplaceHandle(ToKey(HandleIn(step.answer)), *object);
            }
            (void)CloseKey(ToKey(made));
            calls_.handles.erase(made);
        }
    }
    calls_.replaying = false;
    return result;
}

// Returns false only when the call closed the connection. A refused turn, a database failure or a
// full journal each fail the change and answer their error.
bool Session::Trial(Op op, Reader& r, Writer& reply) {
    if (!service_.shares.TakeWriteTurn(uid_, changeEnds_)) {
        Fail(ERROR_TIMEOUT, Event::ChangeTooLong,
             "a change ran past its limit waiting for its turn to write; it was undone");
        reply = Answer(ERROR_TIMEOUT);
        return true;
    }
    // The turn held the writes from here: the wait for it held nothing (counted, each call
    // would wait as long as all before it).
    const Clock::time_point since = Clock::now();
    const store::Overlay::Mark before = pending_.Here();
    const DWORD e = db_.Write([&]() -> DWORD {
        store::ScopedOverlay pending(pending_);
        reply = ServeCall(calls_, op, r);
        // Any answer other than kUndo therefore comes from the database itself, not from the call.
        return kUndo;  // the stored registry is left as it was; the pending state has the call
    });
    service_.shares.GiveWriteTurn(uid_, Clock::now() - since);
    if (e != kUndo) {
        pending_.UndoTo(before);
        Fail(e, Event::Failed,
             "a change's call failed in the registry (error " + std::to_string(e) +
                 "); the change was undone");
        reply = Answer(e);
        return true;
    }
    if (calls_.closing) {
        return false;
    }
    // Only calls that succeeded and that changed the registry or made a handle are journalled, so
    // that replay repeats them.
    const bool keep = (ChangesRegistry(op) || MakesHandle(op)) && ErrorOf(reply) == ERROR_SUCCESS;
    if (!keep) {
        pending_.UndoTo(before);  // a read, or a call that failed, leaves nothing pending
        return true;
    }
    if (!Keep(op, reply)) {
        // The journal will not remember this handle, so it is closed at once.
        if (MakesHandle(op)) {
            const uint64_t made = HandleIn(reply.bytes());
            (void)CloseKey(ToKey(made));
            calls_.handles.erase(made);
        }
        Fail(ERROR_NOT_ENOUGH_MEMORY, Event::RequestRefused,
             "a change of more than " + std::to_string(service_.settings.changeCalls) +
                 " calls, or more than the user's request memory, was refused and undone");
        reply = Answer(ERROR_NOT_ENOUGH_MEMORY);
    } else if (levels_.empty()) {
        // Only at the outermost level does the pending state become settled.
        pending_.Settle();  // no level can undo it any more
    }
    return true;
}

// A change that wrote nothing just ends. Otherwise the whole journal is replayed in a single
// database write, which must finish within writeHoldLimitMs of its start.
DWORD Session::Commit() {
    if (!Wrote()) {
        EndChange(ERROR_SUCCESS);
        return ERROR_SUCCESS;
    }
    if (!service_.shares.TakeWriteTurn(uid_, changeEnds_)) {
        Fail(ERROR_TIMEOUT, Event::ChangeTooLong,
             "a change ran past its limit waiting for its turn to write; it was undone");
        return ERROR_TIMEOUT;
    }
    const Clock::time_point since = Clock::now();
    std::string why;
    DWORD replayed = ERROR_SUCCESS;
    const DWORD e = db_.Write([&]() -> DWORD {
        replayed = Replay(Clock::now() + Ms(service_.settings.writeHoldLimitMs), why);
        return replayed;
    });
    service_.shares.GiveWriteTurn(uid_, Clock::now() - since);
    if (e != ERROR_SUCCESS) {
        // A replay timeout is logged as ChangeTooLong. When replay failed, Replay's reason is the
        // message; otherwise the commit itself failed and a generic message is logged.
        Fail(e, replayed == ERROR_TIMEOUT ? Event::ChangeTooLong : Event::Failed,
             replayed != ERROR_SUCCESS
                 ? why
                 : "a change failed to commit (error " + std::to_string(e) + "); it was undone");
        return e;
    }
    EndChange(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

bool Session::Write(Op op, Reader& r, Writer& reply) {
    // A write of its own holds the user's turn while it runs; the turn comes back after the
    // user's other connection's call, which is bounded.
    const Clock::time_point since = Clock::now();
    // The wait for the turn is bounded by the change limit, counted from when this call arrived.
    if (!service_.shares.TakeWriteTurn(uid_, since + Ms(service_.settings.changeLimitMs))) {
        Note(Event::WriteBusy, uid_,
             "a write waited for the user's own change past the change limit; it was refused "
             "as busy");
        reply = Answer(ERROR_BUSY);
        return true;
    }
    reply = ServeCall(calls_, op, r);
    service_.shares.GiveWriteTurn(uid_, Clock::duration::zero());
    return !calls_.closing;
}

// Begin at depth 0 starts the change's clock, and a nested Begin records a level. An unmatched or
// malformed Commit or Rollback returns false, which closes the connection. Inside a failed change,
// Commit answers the failure, Rollback answers success, and failed_ is cleared once the outermost
// level ends.
bool Session::ChangeStep(Op op, Reader& r, Writer& reply) {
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
            if (failed_ != ERROR_SUCCESS) {
                reply = Answer(failed_);  // no level begins inside a failed change
                return true;
            }
            if (depth_ == 0) {
                changeEnds_ = Clock::now() + Ms(service_.settings.changeLimitMs);
            } else {
                levels_.push_back(Level{journal_.size(), pending_.Here()});
            }
            ++depth_;
            reply = Answer(ERROR_SUCCESS);
            return true;
        case Op::Commit:
        case Op::Rollback: {
            if (!r.complete() || depth_ == 0) {
                return false;
            }
            const bool commit = op == Op::Commit;
            --depth_;
            if (failed_ != ERROR_SUCCESS) {
                reply = Answer(commit ? failed_ : ERROR_SUCCESS);
                failed_ = depth_ > 0 ? failed_ : ERROR_SUCCESS;
            } else if (depth_ > 0) {
                // A nested level: its calls stay in the journal and the pending state, or are
                // forgotten.
                if (!commit) {
                    Drop(levels_.back().journal);
                    pending_.UndoTo(levels_.back().pending);
                }
                levels_.pop_back();
                if (levels_.empty()) {
                    pending_.Settle();
                }
                reply = Answer(ERROR_SUCCESS);
            } else if (commit) {
                reply = Answer(Commit());
            } else {
                EndChange(ERROR_CANCELLED);
                reply = Answer(ERROR_SUCCESS);
            }
            return true;
        }
        default:
            break;
    }
    // The deadline is also checked on every call, not only while the client is idle.
    if (failed_ == ERROR_SUCCESS && Clock::now() >= changeEnds_) {
        Fail(ERROR_TIMEOUT, Event::ChangeTooLong,
             "a change ran past its limit of " + std::to_string(service_.settings.changeLimitMs) +
                 " ms; it was undone");
    }
    // With nothing to replay, no kept call can name the handle, so it closes at once.
    if (op == Op::CloseKey && (failed_ != ERROR_SUCCESS || !Wrote())) {
        reply = ServeCall(calls_, op, r);
        return !calls_.closing;
    }
    if (failed_ != ERROR_SUCCESS) {
        reply = Answer(failed_);
        return true;
    }
    if (op == Op::CloseKey) {
        // The change's calls may name it when applied again: it closes when the change ends.
        const uint64_t handle = r.U64();
        if (!r.complete()) {
            return false;
        }
        const bool open = calls_.handles.erase(handle) == 1;
        if (open) {
            calls_.retired.insert(handle);
        }
        // A predefined key answers success without being held, and an unknown handle answers
        // ERROR_INVALID_HANDLE.
        reply = Answer(open || IsPredefined(ToKey(handle)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
        return true;
    }
    // Reads before the change's first write go straight through. After it, reads go through Trial
    // so they see the pending overlay.
    if (!Wrote() && !ChangesRegistry(op)) {
        reply = ServeCall(calls_, op, r);
        return !calls_.closing;
    }
    return Trial(op, r, reply);
}

void Session::NoteQuota(const Writer& reply) {
    // The cause is taken for every served reply, not only refused ones.
    const QuotaRefusal cause = TakeQuotaRefusal();
    if (ErrorOf(reply) != ERROR_NOT_ENOUGH_QUOTA) {
        return;
    }
    if (cause == QuotaRefusal::FreeSpace) {
        Note(Event::FreeSpaceLow, uid_,
             "a write was refused: it would leave the registry's volume less than the margin of " +
                 std::to_string(service_.settings.freeSpaceMargin) + " bytes free");
    } else if (cause == QuotaRefusal::AllUsers) {
        Note(Event::UsersQuotaReached, uid_,
             "a write was refused: all users' hives together would hold more than the users' "
             "quota of " +
                 std::to_string(service_.settings.usersQuota) + " bytes");
    } else {
        Note(Event::QuotaReached, uid_,
             "a write was refused: the user hive would hold more than the quota of " +
                 std::to_string(service_.settings.userQuota) + " bytes");
    }
}

// Calls inside a change, and the change's own ops, go to ChangeStep. Other reads are served
// directly without quota notes, and other writes go to Write. A false return closes the
// connection.
bool Session::Step(Op op, Reader& r, Writer& reply) {
    bool served = false;
    if (depth_ > 0 || op == Op::Begin || op == Op::Commit || op == Op::Rollback) {
        served = ChangeStep(op, r, reply);
    } else if (!ChangesRegistry(op)) {
        reply = ServeCall(calls_, op, r);
        return !calls_.closing;
    } else {
        served = Write(op, r, reply);
    }
    if (served) {
        NoteQuota(reply);
    }
    return served;
}

void Session::Serve() {
    while (!calls_.closing && Receive()) {
        Reader r(frame_);
        const auto op = static_cast<Op>(r.U8());
        Writer reply;
        const bool answer = Step(op, r, reply);
        // The request's memory is given back before the reply is sent, so a failed send does not
        // keep it charged.
        ReleaseFrame();
        if (!answer || calls_.closing) {
            break;
        }
        if (!wire::SendFrame(fd_, reply.bytes())) {
            break;
        }
    }
    // Marked closing even when the loop left on a failed send.
    calls_.closing = true;
    // A change left open is undone with its connection (the destructor gives back what it held).
}

}  // namespace win32::registry::serving

// One connection of the registry service (see registry/Service.h) and what every connection
// shares.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "registry/Database.h"
#include "registry/KeyOverlay.h"
#include "registry/ServiceCalls.h"
#include "registry/ServiceSettings.h"
#include "registry/ServiceShares.h"
#include "registry/ServiceWire.h"

namespace win32::registry::serving {

using Clock = std::chrono::steady_clock;
using wire::Op;
using wire::Reader;
using wire::Writer;

// What every connection of the service shares.
struct Service {
    explicit Service(const ServiceSettings& s) : settings(s), shares(s) {}
    const ServiceSettings settings;
    ServiceShares shares;
    const uid_t owner = ::geteuid();
};

// What the service log says about one user's refused or ended requests: one line per user and
// kind a minute, with the count of those not logged, so a user who repeats a refused request
// cannot fill the log.
enum class Event {
    ConnectionRefused,
    ConnectionsFull,  // logged once a minute for all users: one cause, whoever meets it
    RequestRefused,
    RequestTooSlow,
    ChangeTooLong,
    WriteBusy,
    QuotaReached,
    UsersQuotaReached,  // logged once a minute for all users: one cause, whoever meets it
    FreeSpaceLow,       // as above
    Failed
};

void Note(Event event, uid_t uid, const std::string& text);

// One connection: its calls' state, the request being received and the memory taken for it,
// and the change of several calls in progress.
//
// A change (Begin ... Commit or Rollback, nested ones inside) holds nothing of the registry
// between its calls, so a client that is slow, or silent, keeps no other writer waiting. Its
// reads run as any other read does until it first writes. From then on the service keeps the
// change's pending state (the keys and values its calls wrote and deleted, see KeyOverlay.h) and
// the calls that wrote or opened a key (its journal), and serves each call of the change in one
// short write transaction against the stored registry with the pending state over it, which the
// call's writes change (the transaction itself is undone): a call costs the same however many
// came before it. The Commit applies the journal for good in one such write. When a call
// answers otherwise on being applied then (another writer changed what it touched), the change
// fails whole: with ERROR_TRANSACTIONAL_CONFLICT, or with the error the call answers now (a
// quota reached, say). A change fails with ERROR_TIMEOUT past the change limit from its Begin,
// or when applying it would hold the registry's writes past the write-hold limit; its journal
// and pending state are held in the user's request memory and bounded in calls. A failed change
// answers its error to each of its calls until it ends; handles opened by its calls name no key
// from then on.
class Session {
public:
    Session(Service& service, int fd, uid_t uid, Database& db)
        : service_(service), fd_(fd), uid_(uid), db_(db) {}
    ~Session() {
        ReleaseFrame();
        EndChange(ERROR_CANCELLED);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves requests until the connection ends.
    void Serve();
    const std::set<uint64_t>& handles() const { return calls_.handles; }

private:
    // A call of a change kept to be applied again: the request's frame and what it answered.
    struct Kept {
        Op op;
        std::vector<BYTE> request;
        std::vector<BYTE> answer;
    };

    bool Receive();
    void ReleaseFrame();
    // Serves one request into `reply`; false ends the connection without an answer.
    bool Step(Op op, Reader& r, Writer& reply);
    bool ChangeStep(Op op, Reader& r, Writer& reply);
    bool Write(Op op, Reader& r, Writer& reply);
    // Serves a call of a change that has written (or is a write): see the class comment.
    bool Trial(Op op, Reader& r, Writer& reply);
    // Applies the journal inside the current write transaction; the error that fails the change
    // when a call answers otherwise than it did.
    DWORD Replay(Clock::time_point until, std::string& why);
    DWORD Commit();
    // Keeps a call in the journal, and the memory its pending state took; false when the
    // change may hold no more.
    bool Keep(Op op, const Writer& answer);
    void NoteQuota(const Writer& reply);
    // Forgets the journal from `from` on: handles its calls opened name no key any more.
    void Drop(size_t from);
    // A nested level: where the journal and the pending state stood at its Begin.
    struct Level {
        size_t journal = 0;
        store::Overlay::Mark pending;
    };
    // Fails the change in progress with `error` (logged), or ends one that succeeded.
    void Fail(DWORD error, Event event, const std::string& text);
    void EndChange(DWORD error);
    bool Wrote() const;

    Service& service_;
    const int fd_;
    const uid_t uid_;
    Database& db_;
    CallState calls_;
    std::vector<BYTE> frame_;
    uint64_t frameBytes_ = 0;  // taken from the service's frame memory
    int depth_ = 0;            // nested changes in progress
    Clock::time_point changeEnds_{};
    std::vector<Kept> journal_;
    std::vector<Level> levels_;
    uint64_t journalBytes_ = 0;  // taken from the service's frame memory
    store::Overlay pending_;
    uint64_t pendingBytes_ = 0;  // taken from the service's frame memory
    DWORD failed_ = ERROR_SUCCESS;
};

}  // namespace win32::registry::serving

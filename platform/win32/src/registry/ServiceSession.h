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
    RequestRefused,
    RequestTooSlow,
    ChangeTooLong,
    WriteBusy,
    QuotaReached,
    Failed
};

void Note(Event event, uid_t uid, const std::string& text);

// One connection: its calls' state, the request being received and the memory taken for it,
// and the change of several calls in progress.
//
// A change (Begin ... Commit or Rollback, nested ones inside) takes nothing until its first
// write: its reads run as any other read does. At the first write that changes something it
// takes the user's turn to write and the registry's writes, with a savepoint for each nested
// level, and holds them until it ends; a write that changed nothing (refused, say) gives them
// back at once. A change lasts at most the change limit from its Begin, and the write-hold limit
// from its first write: then it is undone and its connection closed.
class Session {
public:
    Session(Service& service, int fd, uid_t uid, Database& db)
        : service_(service), fd_(fd), uid_(uid), db_(db) {}
    ~Session() {
        ReleaseFrame();
        if (writing_) {
            StopWriting(false);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves requests until the connection ends.
    void Serve();
    const std::set<uint64_t>& handles() const { return calls_.handles; }

private:
    bool Receive();
    void ReleaseFrame();
    // Serves one request into `reply`; false ends the connection without an answer.
    bool Step(Op op, Reader& r, Writer& reply);
    bool Write(Op op, Reader& r, Writer& reply);
    Clock::time_point ChangeEnds() const;
    DWORD StartWriting();
    DWORD StopWriting(bool commit);
    DWORD EndLevel(bool commit);

    Service& service_;
    const int fd_;
    const uid_t uid_;
    Database& db_;
    CallState calls_;
    std::vector<BYTE> frame_;
    uint64_t frameBytes_ = 0;  // taken from the service's frame memory
    int depth_ = 0;            // nested changes in progress
    Clock::time_point changeEnds_{};
    bool writing_ = false;
    Clock::time_point writingSince_{};
};

}  // namespace win32::registry::serving

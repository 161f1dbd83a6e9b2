// A bus handle's connection: opening and closing it, sending messages, and reading them, with
// the stamps every incoming message gets from the daemon's record of its sender.
#include <unistd.h>

#include <cstring>

#include "core/Bus.h"
#include "core/BusRunning.h"
#include "core/BusWire.h"
#include "core/Log.h"
#include "core/Registry.h"
#include "core/Sessions.h"
#include "core/SignalDecoder.h"
#include "core/Text.h"
#include "core/WireMessage.h"
#include "zelidentity.h"

namespace tidewire {

namespace {

// The causes of refusals a sender can repeat; each is logged once a minute per sender uid (per
// cause where the uid is not known yet).
enum RefusalCause : uint32_t {
    kMalformed,
    kSenderGone,
    kNotAsSession,
    kUntrustedReply,
    kStrangerQueueFull,
    kStrangerCopies,
    kSharedCopyQueueFull,
    kSharedBacklogFull,
    kLostBus,
};
constexpr uint32_t kUidUnknown = ~uint32_t(0);

uint64_t Refusal(RefusalCause cause, uint32_t uid = kUidUnknown) {
    return ReportThrottle::Key(cause, uid);
}

// The bus's message cap (start-bus gives the daemon the same): the largest message the system
// sends is the sequencer's show of a message answer at its cap (8 MiB, HTTPConnection.h), the
// answer written as a JSON string (a quote or backslash as two units: at most 16 Mi UTF-16
// units, 32 MiB); the rest is margin for the show's other fields. A message is refused here
// before it is built.
constexpr size_t kMaxMessageBytes = size_t(36) << 20;
// How long closing waits for the send queue to be written: root's process with a root bus waits
// briefly for the shared bus, where its messages are for other users alone.
constexpr std::chrono::milliseconds kClosePatience{10000};
constexpr std::chrono::milliseconds kRootsClosePatienceOnSharedBus{1000};
// What a handle holds of messages read (those waiting for their senders' look-ups, other users'
// waiting for the callbacks, and the message being read and the one being handled) leaves the
// connection room to read on, the look-ups' answers and root's messages among what comes.
static_assert(PeerLookups::kDefaultTotalBytes + PeerLookups::kDefaultReserveBytes +
                  SenderBacklog::kDefaultTotalBytes + 2 * kMaxMessageBytes <
              size_t(kMaxReceivedBytes));
// What a handle keeps queued for the daemon before a send waits (the daemon's own limit per
// connection, see start-bus).
constexpr size_t kMaxQueuedBytes = size_t(32) << 20;
// The share of that queue that messages to other users may find taken: beyond it they are
// dropped rather than queued, so answers to a user who asks faster than the daemon takes them
// cost that user its answers, never root or this process's own user their place in the queue.
constexpr size_t kStrangerQueuedBytes = size_t(4) << 20;
// A reply with texts up to this size (UTF-16 units) travels as its own non-reply copy; a larger
// one goes out twice, as before, rather than be kept until its copy is published.
constexpr size_t kMaxMergedTextUnits = size_t(32) << 10;
// Messages up to this size (name and texts, in bytes) are written in wire form in one pass;
// larger ones are appended by libdbus, as before: the one-pass form copies the texts twice
// more, and its gain is on small messages, the usual ones.
constexpr size_t kMaxOnePassBytes = size_t(4) << 10;
// A message from this size on (name and texts) goes to the shared bus as the object the root bus
// wrote, once that bus has written it (waiting at most kReusePatience), not as a copy.
constexpr size_t kMinReusedBytes = size_t(1) << 20;
constexpr std::chrono::milliseconds kReusePatience{1000};

// The non-reply copy that a reply this thread published has already served as. The publisher
// sends that copy next (the reply convention); it is then not sent a second time. A reply to
// another user's connection (stranger) goes to it alone: its copy is still due, as the copy of
// a reply to that uid.
struct ServedCopy {
    const void* bus = nullptr;
    TidewireMessageHeader header;
    std::u16string name;
    std::u16string sender;
    std::u16string payload;
    bool activeSession = false;
    std::optional<uint32_t> stranger;
};
thread_local ServedCopy tlsServedCopy;

// The header of a reply's non-reply copy, as the publisher makes it: the reply's without the
// reply flag and the in-reply-to id (the size is the bus's, so it is left out of comparisons).
TidewireMessageHeader CopyHeaderOf(TidewireMessageHeader reply) {
    SetFlag(reply, TIDEWIRE_FLAG_REPLY, false);
    reply.inReplyToId = 0;
    reply.totalSize = 0;
    return reply;
}

enum class CopyOf { Nothing, ServedReply, StrangersReply };

// Whether the message is the copy of this thread's last reply on the handle: one the reply
// served as already, or the copy of a reply to another user (stranger: its uid). Either way the
// reply is forgotten: any other message on this thread means its copy is not coming.
CopyOf TakeServedCopy(const void* bus, const TidewireMessageHeader& header, const char16_t* name,
                      const char16_t* sender, const char16_t* payload, bool activeSession,
                      uint32_t* stranger = nullptr) {
    ServedCopy& served = tlsServedCopy;
    if (served.bus == nullptr) {
        return CopyOf::Nothing;
    }
    const TidewireMessageHeader copy = CopyHeaderOf(header);
    const bool same = served.bus == bus && name != nullptr && sender != nullptr &&
                      payload != nullptr && served.activeSession == activeSession &&
                      std::memcmp(&served.header, &copy, sizeof(copy)) == 0 &&
                      served.name == View(name) && served.sender == View(sender) &&
                      served.payload == View(payload);
    const std::optional<uint32_t> strangerUid = served.stranger;
    served.bus = nullptr;
    served.name.clear();
    served.sender.clear();
    served.payload.clear();
    served.stranger.reset();
    if (!same) {
        return CopyOf::Nothing;
    }
    if (strangerUid) {
        if (stranger != nullptr) {
            *stranger = *strangerUid;
        }
        return CopyOf::StrangersReply;
    }
    return CopyOf::ServedReply;
}

void RememberServedCopy(const void* bus, const TidewireMessageHeader& reply, const char16_t* name,
                        const char16_t* sender, const char16_t* payload, bool activeSession,
                        std::optional<uint32_t> stranger) {
    ServedCopy& served = tlsServedCopy;
    served.stranger = stranger;
    served.bus = bus;
    served.header = CopyHeaderOf(reply);
    served.name = View(name);
    served.sender = View(sender);
    served.payload = View(payload);
    served.activeSession = activeSession;
}

// The rule that brings a handle the replies broadcast as their own copies (see BusWire.h).
std::string AddresseeRule(const std::string& uniqueName) {
    return std::string("type='signal',interface='") + kInterface + "',member='" + kMember +
           "',arg5='" + uniqueName + "'";
}

// Whether a byte count can be UTF-16 units.
bool IsUtf16Length(int length) {
    return length >= 0 && length % 2 == 0;
}

}  // namespace

std::optional<std::u16string> TextFromBytes(const uint8_t* bytes, int length) {
    if (!IsUtf16Length(length)) {
        return std::nullopt;
    }
    std::u16string text(size_t(length) / 2, u'\0');
    if (length > 0) {
        std::memcpy(text.data(), bytes, size_t(length));
    }
    return text;
}

std::optional<IncomingSignal> DecodeSignal(DBusMessage* message) {
    IncomingSignal signal;
    int headerLength = 0;
    const uint8_t* headerBytes = nullptr;
    DBusError error;
    dbus_error_init(&error);
    const bool parsed = dbus_message_get_args(
        message, &error, DBUS_TYPE_STRING, &signal.name, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
        &headerBytes, &headerLength, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &signal.senderBytes,
        &signal.senderLength, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &signal.payloadBytes,
        &signal.payloadLength, DBUS_TYPE_UINT32, &signal.options, DBUS_TYPE_INVALID);
    dbus_error_free(&error);
    if (!parsed) {
        return std::nullopt;
    }
    std::optional<std::u16string> name16 = Utf8ToUtf16(signal.name);
    const char* sender = dbus_message_get_sender(message);
    const std::optional<uint32_t> connection =
        sender != nullptr ? ConnectionNumber(sender) : std::nullopt;
    if (!name16 || !IsUtf16Length(signal.senderLength) || !IsUtf16Length(signal.payloadLength) ||
        !connection || headerLength != int(sizeof(TidewireMessageHeader))) {
        return std::nullopt;
    }
    signal.name16 = std::move(*name16);
    signal.connection = *connection;
    std::memcpy(&signal.claimed, headerBytes, sizeof(signal.claimed));
    return signal;
}

std::unique_ptr<Bus> Bus::Open() {
    ForgetDaemonRefusal();
    auto address = MachineBusAddress();
    if (!address) {
        return nullptr;
    }
    // A root process joins the root bus first and is ready on it; the shared bus is joined in
    // the background (see the top of Bus.h).
    uint32_t rootNumber = 0;
    bool rootBusLost = false;
    std::unique_ptr<Connection> rootConnection =
        ::geteuid() == 0 ? OpenRootBus(rootNumber, rootBusLost) : nullptr;
    if (rootBusLost) {
        return nullptr;
    }
    if (rootConnection) {
        std::unique_ptr<Bus> bus(new Bus(nullptr, 0, std::move(rootConnection), rootNumber));
        bus->sharedAddress_ = *address;
        if (!bus->Start() || !bus->JoinShared(*address)) {
            return nullptr;
        }
        return bus;
    }
    // A process of a user root keeps doors for (core/ConsoleDoor.h) is heard through them at
    // once, so it joins the shared bus as a root handle does, in the background: another user
    // can keep that daemon from accepting.
    if (std::unique_ptr<DoorClient> doors =
            ::geteuid() != 0 ? DoorClient::Connect(MachineRoot()) : nullptr) {
        std::unique_ptr<Bus> bus(new Bus(nullptr, 0, nullptr, 0));
        bus->doorClient_ = std::move(doors);
        bus->sharedAddress_ = *address;
        if (!bus->Start() || !bus->JoinShared(*address)) {
            return nullptr;
        }
        return bus;
    }
    uint32_t number = 0;
    auto connection = OpenSharedBus(*address, number);
    if (!connection) {
        return nullptr;
    }
    std::unique_ptr<Bus> bus(new Bus(std::move(connection), number, nullptr, 0));
    if (!bus->Start()) {
        return nullptr;
    }
    return bus;
}

std::unique_ptr<Connection> Bus::OpenSharedBus(const std::string& address, uint32_t& number) {
    auto connection = Connection::Open(address, DaemonCallTimeoutSetting());
    if (!connection) {
        return nullptr;
    }
    auto parsed = ConnectionNumber(connection->UniqueName());
    if (!parsed) {
        Log(LogLevel::Error, "the daemon gave an unexpected unique name \"%s\"",
            connection->UniqueName().c_str());
        return nullptr;
    }
    // Recorded before anything is sent, so receivers can stamp every message of this handle
    // even after it has left the bus.
    connection->Register();
    if (!connection->AddMatchNoWait(AddresseeRule(connection->UniqueName()))) {
        Log(LogLevel::Error, "cannot ask the daemon for this handle's replies");
        return nullptr;
    }
    number = *parsed;
    return connection;
}

bool Bus::JoinShared(std::string address) {
    const bool started = shared_.StartJoin(
        [address = std::move(address)](uint32_t& number) { return OpenSharedBus(address, number); },
        [this](std::unique_ptr<Connection> connection, uint32_t number, bool awaited) {
            if (connection) {
                AttachShared(std::move(connection), number);
            } else if (awaited) {
                // While Open still waits, it fails with the refusal itself.
                OnLinkLost(shared_, "the shared bus did not take this handle");
            }
        });
    if (!started) {
        return false;
    }
    // A process whose join took longer than the patience has the next ones waited for not at
    // all, until one is done in time again.
    static std::atomic<bool> slow{false};
    switch (shared_.AwaitJoin(slow.load() ? std::chrono::milliseconds(0) : kJoinPatience)) {
        case BusLink::Await::Refused:
            return false;
        case BusLink::Await::Joined:
            slow.store(false);
            return true;
        case BusLink::Await::Waiting:
            if (!slow.exchange(true)) {
                Log(LogLevel::Warning,
                    "the shared bus has not taken this handle within %lld ms: the handle works on "
                    "the root bus and joins the shared bus when it takes it",
                    static_cast<long long>(kJoinPatience.count()));
            }
            return true;
    }
    return true;
}

void Bus::AttachShared(std::unique_ptr<Connection> connection, uint32_t number) {
    size_t backlogged = 0;
    {
        // The rules of the subscriptions made meanwhile go first: the daemon takes this
        // connection's messages in order, so they hold for the requests in the backlog.
        std::lock_guard rulesLock(rulesMutex_);
        const bool attached = shared_.Attach(
            std::move(connection), number,
            [this](Connection& joined) {
                for (const auto& [rule, count] : rules_) {
                    if (!joined.AddMatchNoWait(SharedRule(rule))) {
                        Log(LogLevel::Error,
                            "cannot ask the shared bus for a subscription's messages");
                    }
                }
            },
            &backlogged);
        if (!attached) {
            OnLinkLost(shared_, "the shared bus connection could not be started");
            return;
        }
    }
    Log(LogLevel::Debug, "joined the shared bus as %s (%zu messages waited for it)",
        shared_.UniqueName().c_str(), backlogged);
    // The subscriptions made meanwhile have the registry count their names now (a call: the
    // connection is read from the line above on), so root's copies of them come here.
    std::lock_guard rulesLock(rulesMutex_);
    for (const auto& [rule, interest] : lateInterests_) {
        if (!closing_ && !shared_.Get().DeclareInterest(interest)) {
            Log(LogLevel::Error,
                "the registry did not count a subscription made before the shared bus took "
                "this handle: root's copies of its name may not come");
        }
    }
    lateInterests_.clear();
}

bool Bus::Lost() const {
    return root_.Lost() || shared_.Lost() || listener_.Lost();
}

std::string Bus::LostReason() const {
    for (const BusLink* link : {&root_, &shared_, &listener_}) {
        if (std::string reason = link->LostReason(); !reason.empty()) {
            return reason;
        }
    }
    return std::string();
}

std::unique_ptr<Connection> Bus::OpenRootBus(uint32_t& number, bool& lost) {
    static std::atomic<bool> logged{false};
    lost = false;
    const std::optional<std::string> address = MachineRootBusAddress();
    std::unique_ptr<Connection> connection =
        address ? Connection::Open(*address, DaemonCallTimeoutSetting()) : nullptr;
    const std::optional<uint32_t> parsed =
        connection ? ConnectionNumber(connection->UniqueName()) : std::nullopt;
    if (connection && parsed && *parsed < kRootBusIdBit &&
        connection->AddMatchNoWait(AddresseeRule(connection->UniqueName()))) {
        // Recorded by the root bus's registry, for the same reason as on the shared bus.
        connection->Register();
        number = *parsed;
        return connection;
    }
    // A daemon's refusal of the root bus is not the shared bus's.
    ForgetDaemonRefusal();
    if (address) {
        // The machine runs a root bus and it does not take this handle (its daemon is gone, or
        // refuses): the handle has lost the bus, as one whose root daemon went away while it
        // ran, rather than go on where other users' messages may crowd out root's.
        Log(LogLevel::Error,
            "the root bus (%s) refused the connection: this handle has lost the bus",
            address->c_str());
        lost = true;
        return nullptr;
    }
    if (!logged.exchange(true)) {
        Log(LogLevel::Warning,
            "this machine has no root bus: this root process uses the shared bus alone, where "
            "other users' messages may crowd out root's");
    }
    return nullptr;
}

Bus::Bus(std::unique_ptr<Connection> connection, uint32_t connectionNumber,
         std::unique_ptr<Connection> rootConnection, uint32_t rootNumber)
    : root_("root bus", 2, 64, kMaxRootInFlight),
      shared_("shared bus"),
      // The listener's reader hands what it reads to the shared bus's threads: one thread reads.
      listener_("listener", 1, 1),
      ownUid_(uint32_t(::geteuid())),
      interests_(rootConnection ? InterestTable::OpenForReading(MachineInterestsPath()) : nullptr),
      declaresInterest_(::geteuid() != 0) {
    root_.Set(std::move(rootConnection), rootNumber);
    shared_.Set(std::move(connection), connectionNumber);
}

bool Bus::Trusted(uint32_t uid) const {
    return ZelIsTrustedUser(uid, ownUid_);
}

bool Bus::Start() {
    try {
        timer_ = std::thread([this] { TimerLoop(); });
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "cannot start the request timer: %s", e.what());
        return false;
    }
    // The root bus is read as the shared bus is: its leader runs the callbacks of what it read
    // itself, so a root message costs no hand-over between threads.
    if (root_.Up() &&
        !root_.StartReading(
            [this](DBusMessage* message) { return OnMessage(message, Link::Root); },
            [this] { OnLinkLost(root_, "the root bus closed this handle's connection"); })) {
        return false;
    }
    // Until the shared bus is joined (in the background), its reading thread waits for it.
    return lookups_.Start([this](DBusMessage* message) { Receive(message, true); }) &&
           shared_.StartReading(
               [this](DBusMessage* message) { return OnMessage(message, Link::Shared); },
               [this] { OnLinkLost(shared_, "the bus closed this handle's connection"); });
}

Bus::~Bus() {
    Close();
}

uint32_t Bus::Close() {
    if (shared_.OnReadingThread() || root_.OnReadingThread() || listener_.OnReadingThread()) {
        Log(LogLevel::Error, "a bus handle cannot be closed from one of its own callbacks");
        return TIDEWIRE_STATUS_UNSUCCESSFUL;
    }
    if (closing_.exchange(true)) {
        return TIDEWIRE_STATUS_SUCCESS;
    }
    // No join hands a connection over from now on (one under way finishes first).
    shared_.Abandon();
    if (const auto [messages, bytes] = shared_.DropBacklog(); messages != 0) {
        Log(LogLevel::Warning,
            "closed before the shared bus took this handle: %zu messages for other users' "
            "receivers (%zu bytes) were not sent",
            messages, bytes);
    }
    {
        std::lock_guard lock(mutex_);
        while (!pending_.empty()) {
            SettleLocked(pending_.begin(), TIDEWIRE_STATUS_UNSUCCESSFUL, nullptr);
        }
    }
    timerWake_.notify_all();
    if (timer_.joinable()) {
        timer_.join();
    }
    // What this handle sent is written before it disconnects (a large message may still wait in
    // its send queue), for a bounded time: root's copies on the shared bus briefly, since other
    // users can hold that bus up.
    const auto drain = [](Connection& connection, std::chrono::milliseconds patience,
                          const char* bus) {
        if (!connection.WaitUntilQueuedAtMost(0, patience)) {
            Log(LogLevel::Warning, "closed with %zu bytes not yet written to the %s",
                connection.QueuedBytes(), bus);
        }
    };
    if (root_.Up()) {
        drain(root_.Get(), kClosePatience, "root bus");
    }
    if (shared_.Up()) {
        drain(shared_.Get(), root_.Up() ? kRootsClosePatienceOnSharedBus : kClosePatience, "bus");
        // Before the workers, and without waiting for a look-up under way: its answer may never
        // come while another user floods this handle.
        shared_.Get().AbandonCalls();
    }
    CloseListener();  // no delivery is posted from it any more
    lookups_.Stop();
    root_.StopReading();
    // Runs what is queued (no more deliveries: closing_ drops them), then joins.
    shared_.StopReading();
    for (const std::string& line : backlog_.Flush()) {
        Log(LogLevel::Warning, "%s", line.c_str());
    }
    return TIDEWIRE_STATUS_SUCCESS;
}

uint32_t Bus::NextSerial() {
    uint32_t serial = nextSerial_.fetch_add(1);
    while (serial == 0) {
        serial = nextSerial_.fetch_add(1);
    }
    return serial;
}

uint32_t Bus::Publish(const TidewireMessageHeader* header, const char16_t* name,
                      const char16_t* sender, const char16_t* payload, bool activeSession) {
    TidewireMessageHeader copy = ReadHeader(header);
    SetFlag(copy, TIDEWIRE_FLAG_REPLY_REQUESTED, false);
    uint32_t stranger = 0;
    switch (TakeServedCopy(this, copy, name, sender, payload, activeSession, &stranger)) {
        case CopyOf::ServedReply:
            return TIDEWIRE_STATUS_SUCCESS;  // its reply reached the subscribers as this copy
        case CopyOf::StrangersReply:
            if (!strangerCopies_.Take(stranger, Clock::now())) {
                if (const uint64_t taken =
                        refusals_.Take(Refusal(kStrangerCopies, stranger), Clock::now())) {
                    Log(LogLevel::Warning,
                        "did not publish the copy of a reply to uid %u: more than %u copies of "
                        "replies to that user in a second%s",
                        stranger, CopyAllowance::kDefaultPerSecond,
                        ReportThrottle::Repeats(taken).c_str());
                }
                return TIDEWIRE_STATUS_SUCCESS;
            }
            return Send(copy, name, sender, payload, activeSession, NextSerial(), nullptr,
                        stranger);
        case CopyOf::Nothing:
            break;
    }
    Sent sent;
    const uint32_t status = Send(copy, name, sender, payload, activeSession, NextSerial(), &sent);
    if (status == TIDEWIRE_STATUS_SUCCESS && sent.servedAsCopy) {
        RememberServedCopy(this, copy, name, sender, payload, activeSession, std::nullopt);
    } else if (status == TIDEWIRE_STATUS_SUCCESS && sent.stranger &&
               TestFlag(copy, TIDEWIRE_FLAG_REPLY) &&
               TestFlag(copy, TIDEWIRE_FLAG_NON_REPLY_COPY)) {
        RememberServedCopy(this, copy, name, sender, payload, activeSession, sent.stranger);
    }
    return status;
}

void Bus::ForgetServedCopy() {
    TakeServedCopy(this, HeaderTemplate(), nullptr, nullptr, nullptr, false);
}

uint32_t Bus::Send(TidewireMessageHeader header, const char16_t* name, const char16_t* sender,
                   const char16_t* payload, bool activeSession, uint32_t serial, Sent* sent,
                   std::optional<uint32_t> stranger) {
    Outgoing outgoing;
    uint32_t status = Prepare(header, name, sender, payload, activeSession, serial, outgoing);
    if (status == TIDEWIRE_STATUS_SUCCESS) {
        if (stranger) {
            outgoing.stranger = stranger;
        }
        // Root's doors first, before any connection's queue holds the message.
        if (doorClient_ && outgoing.message != nullptr && !Lost() &&
            DoorCarries(TestFlag(header, TIDEWIRE_FLAG_REPLY),
                        TestFlag(header, TIDEWIRE_FLAG_REPLY_REQUESTED), outgoing.bytes)) {
            doorClient_->Send(outgoing.message);
        }
        status = Transmit(outgoing);
    }
    if (sent != nullptr && status == TIDEWIRE_STATUS_SUCCESS) {
        sent->servedAsCopy = outgoing.replyAndCopy;
        sent->stranger = outgoing.stranger;
    }
    return status;
}

Bus::Outgoing::~Outgoing() {
    if (message != nullptr) {
        dbus_message_unref(message);
    }
}

uint32_t Bus::Transmit(Outgoing& outgoing) {
    if (outgoing.message == nullptr) {
        return TIDEWIRE_STATUS_SUCCESS;  // nobody to reach
    }
    if (Lost()) {
        if (const uint64_t taken = refusals_.Take(Refusal(kLostBus), Clock::now())) {
            Log(LogLevel::Error, "cannot send \"%s\": this handle lost the bus%s",
                outgoing.name.c_str(), ReportThrottle::Repeats(taken).c_str());
        }
        return TIDEWIRE_STATUS_UNSUCCESSFUL;
    }
    const bool toRoot = outgoing.root && root_.Up();
    // The root bus first: root's receivers there need not wait for the shared bus's queue.
    // Whether the root bus's connection holds the message now.
    bool rootQueued = false;
    if (toRoot) {
        const Queuing sent = TransmitOn(root_.Get(), outgoing, outgoing.message);
        if (sent == Queuing::Gone) {
            Log(LogLevel::Error, "cannot send \"%s\": the root bus connection is gone",
                outgoing.name.c_str());
            return TIDEWIRE_STATUS_UNSUCCESSFUL;
        }
        rootQueued = sent == Queuing::Queued;
    }
    // Root's broadcast as other users have it goes to the shared bus only while a handle of
    // another user may subscribe to its name there.
    const bool shared = outgoing.shared && !(outgoing.sharedForOthers && interests_ &&
                                             !interests_->Wanted(outgoing.name));
    if (shared && !shared_.Up()) {
        switch (BacklogShared(outgoing, rootQueued)) {
            case Backlog::Kept:
            case Backlog::Dropped:
                return outgoing.otherBusCopy ? Transmit(*outgoing.otherBusCopy)
                                             : TIDEWIRE_STATUS_SUCCESS;
            case Backlog::NoMemory:
                return TIDEWIRE_STATUS_NO_MEMORY;
            case Backlog::Joined:
                break;
        }
    }
    if (shared && !SharedCopyDropped(outgoing)) {
        // libdbus keeps a queued message's place in each connection's queue on the message
        // itself, under that connection's lock alone: a message in two connections' queues is
        // changed by both reading threads at once. The shared bus gets a copy of its own.
        DBusMessage* message = outgoing.message;
        // A large message waits (briefly) for the root bus to have written it, so it is never in
        // both queues and is not held twice; a small one, or one the root bus keeps, is copied.
        // One sent for another user never waits for the root bus: it is copied, or goes as it is
        // when the root bus dropped it.
        const bool reuse =
            !rootQueued ||
            (!outgoing.stranger && outgoing.bytes >= kMinReusedBytes && root_.Connected() &&
             root_.Get().WaitUntilQueuedAtMost(0, kReusePatience) && root_.Connected());
        if (!reuse) {
            message = dbus_message_copy(outgoing.message);
            if (message == nullptr) {
                Log(LogLevel::Error, "cannot send \"%s\" on the shared bus: out of memory",
                    outgoing.name.c_str());
                return TIDEWIRE_STATUS_NO_MEMORY;
            }
            dbus_message_set_serial(message, dbus_message_get_serial(outgoing.message));
        }
        const Queuing sent = TransmitOn(shared_.Get(), outgoing, message);
        if (message != outgoing.message) {
            dbus_message_unref(message);
        }
        if (sent == Queuing::Gone) {
            Log(LogLevel::Error, "cannot send \"%s\": the bus connection is gone",
                outgoing.name.c_str());
            return TIDEWIRE_STATUS_UNSUCCESSFUL;
        }
    }
    return outgoing.otherBusCopy ? Transmit(*outgoing.otherBusCopy) : TIDEWIRE_STATUS_SUCCESS;
}

Bus::Backlog Bus::BacklogShared(const Outgoing& outgoing, bool copy) {
    size_t waiting = 0;
    // The root bus's connection has the message queued: the shared bus gets a copy of its own.
    const BusLink::Kept kept = shared_.Keep(
        [&]() -> DBusMessage* {
            if (!copy) {
                return dbus_message_ref(outgoing.message);
            }
            DBusMessage* message = dbus_message_copy(outgoing.message);
            if (message != nullptr) {
                dbus_message_set_serial(message, dbus_message_get_serial(outgoing.message));
            }
            return message;
        },
        outgoing.bytes, kMaxQueuedBytes, &waiting);
    switch (kept) {
        case BusLink::Kept::Kept:
            return Backlog::Kept;
        case BusLink::Kept::Joined:
            return Backlog::Joined;
        case BusLink::Kept::NoMemory:
            Log(LogLevel::Error, "cannot keep \"%s\" for the shared bus: out of memory",
                outgoing.name.c_str());
            return Backlog::NoMemory;
        case BusLink::Kept::Dropped:
            break;
    }
    if (const uint64_t taken = refusals_.Take(Refusal(kSharedBacklogFull), Clock::now())) {
        Log(LogLevel::Warning,
            "did not keep \"%s\" for the shared bus (root's receivers have it from the root "
            "bus): the shared bus has not taken this handle yet, and %zu bytes wait for it, "
            "the most kept%s",
            outgoing.name.c_str(), waiting, ReportThrottle::Repeats(taken).c_str());
    }
    return Backlog::Dropped;
}

bool Bus::SharedCopyDropped(const Outgoing& outgoing) {
    if (!outgoing.sharedForOthers || outgoing.stranger) {
        return false;
    }
    // Root's broadcast as other users have it never waits for the shared bus.
    const size_t queued = shared_.Get().QueuedBytes();
    if (queued <= kMaxQueuedBytes) {
        return false;
    }
    if (const uint64_t taken = refusals_.Take(Refusal(kSharedCopyQueueFull), Clock::now())) {
        Log(LogLevel::Warning,
            "did not send \"%s\" on the shared bus (root's receivers have it from the root "
            "bus): %zu bytes wait to be written there, more than %zu%s",
            outgoing.name.c_str(), queued, kMaxQueuedBytes, ReportThrottle::Repeats(taken).c_str());
    }
    return true;
}

Bus::Queuing Bus::TransmitOn(Connection& connection, const Outgoing& outgoing,
                             DBusMessage* message) {
    if (outgoing.stranger) {
        // Another user's: never waits, and never takes more than other users' share.
        const size_t queued = connection.QueuedBytes();
        if (queued > kStrangerQueuedBytes) {
            if (const uint64_t taken =
                    refusals_.Take(Refusal(kStrangerQueueFull, *outgoing.stranger), Clock::now())) {
                Log(LogLevel::Warning,
                    "dropped \"%s\" for uid %u: %zu bytes wait to be written to the bus, more "
                    "than other users' share (%zu)%s",
                    outgoing.name.c_str(), *outgoing.stranger, queued, kStrangerQueuedBytes,
                    ReportThrottle::Repeats(taken).c_str());
            }
            return Queuing::Dropped;
        }
    }
    if (!connection.Send(message)) {
        return Queuing::Gone;
    }
    if (!outgoing.stranger &&
        !(outgoing.sharedForOthers && shared_.Up() && &connection == &shared_.Get())) {
        connection.WaitUntilQueuedAtMost(kMaxQueuedBytes);
    }
    return Queuing::Queued;
}

uint32_t Bus::Prepare(TidewireMessageHeader header, const char16_t* name, const char16_t* sender,
                      const char16_t* payload, bool activeSession, uint32_t serial,
                      Outgoing& outgoing) {
    if (closing_) {
        return TIDEWIRE_STATUS_INVALID_HANDLE;
    }
    if (name == nullptr || sender == nullptr || payload == nullptr) {
        Log(LogLevel::Warning, "a message with a null string was refused");
        return TIDEWIRE_STATUS_INVALID_PARAMETER;
    }
    if (activeSession && ::geteuid() != 0) {
        Log(LogLevel::Warning, "only root may send as the active session");
        return TIDEWIRE_STATUS_UNAUTHORIZED;
    }
    auto name8 = Utf16ToUtf8(View(name));
    if (!name8 || name8->empty()) {
        Log(LogLevel::Warning, "a message with an empty or malformed name was refused");
        return TIDEWIRE_STATUS_INVALID_PARAMETER;
    }
    const auto senderText = View(sender);
    const auto payloadText = View(payload);
    const size_t senderBytes = senderText.size() * 2;
    const size_t payloadBytes = payloadText.size() * 2;
    const size_t messageBytes = name8->size() + senderBytes + payloadBytes;
    if (messageBytes > kMaxMessageBytes - 4096) {
        Log(LogLevel::Warning, "message \"%s\" is too large for the bus", name8->c_str());
        return TIDEWIRE_STATUS_INVALID_PARAMETER;
    }
    header.totalSize = TotalSize(View(name).size(), senderText.size(), payloadText.size());

    std::optional<std::string> destination;
    bool replyAndCopy = false;
    // What a callback sends while it handles another user's message is that user's load: it
    // takes that user's share of the send queue, so a flood of such work (mebibyte answers
    // broadcast as their copies, say) never queues ahead of root's replies and daemon calls
    // beyond that share.
    outgoing.stranger = tlsServing;
    if (TestFlag(header, TIDEWIRE_FLAG_REPLY)) {
        // A reply goes to the connection that asked; one without a valid addressee (an
        // answer to a message that did not come over the bus) has nobody to reach.
        destination = DecodeAddress(header.addresseeAddress);
        if (!destination) {
            Log(LogLevel::Debug, "reply \"%s\" has no bus addressee; not sent", name8->c_str());
            return TIDEWIRE_STATUS_SUCCESS;
        }
        // It goes out on the bus its request came from (see the top of Bus.h).
        const bool toRootBus = root_.Up() && ((header.inReplyToId >> 32) & kRootBusIdBit) != 0;
        outgoing.shared = !toRootBus;
        outgoing.root = toRootBus;
        // A reply to another user's connection goes to that connection alone (its copy is
        // published, or not, on its own: see Publish).
        if (const std::optional<uint32_t> addressee =
                toRootBus ? std::nullopt : Stranger(*destination)) {
            outgoing.stranger = addressee;
        }
        // A reply whose non-reply copy is published goes out once, to the requester and to the
        // subscribers of its name: a request/reply then costs the daemon two messages, not three.
        // With a root bus, the copy goes to the other bus's subscribers as a message of its own.
        replyAndCopy =
            !outgoing.stranger && TestFlag(header, TIDEWIRE_FLAG_NON_REPLY_COPY) &&
            View(name).size() + senderText.size() + payloadText.size() <= kMaxMergedTextUnits;
    }

    if (!destination && RootLinkUp()) {
        outgoing.root = true;  // published on both buses, marked on the shared one
        outgoing.sharedForOthers = true;
    }
    if (replyAndCopy && RootLinkUp()) {
        // The copy for the subscribers of the bus the request did not come from.
        auto copy = std::make_unique<Outgoing>();
        const uint32_t status = Prepare(CopyHeaderOf(header), name, sender, payload, activeSession,
                                        NextSerial(), *copy);
        if (status != TIDEWIRE_STATUS_SUCCESS) {
            return status;
        }
        copy->shared = outgoing.root;
        copy->root = outgoing.shared;
        outgoing.otherBusCopy = std::move(copy);
    }
    // Everything but a reply sent to its requester alone is marked with a root bus: root's
    // receivers there have it (or its copy) from the root bus.
    const dbus_uint32_t options =
        (activeSession ? kOptionActiveSession : 0) | (replyAndCopy ? kOptionReplyAndCopy : 0) |
        (RootLinkUp() && (!destination || replyAndCopy) ? kOptionAlsoOnRootBus : 0);
    DBusMessage* message = nullptr;
    bool ok = false;
    if (messageBytes <= kMaxOnePassBytes) {
        WireFields fields;
        fields.name = *name8;
        fields.header = reinterpret_cast<const uint8_t*>(&header);
        fields.headerBytes = sizeof(header);
        fields.sender = reinterpret_cast<const uint8_t*>(senderText.data());
        fields.senderBytes = senderBytes;
        fields.payload = reinterpret_cast<const uint8_t*>(payloadText.data());
        fields.payloadBytes = payloadBytes;
        fields.options = options;
        if (replyAndCopy) {
            fields.addressee = *destination;
        } else if (destination) {
            fields.destination = *destination;
        }
        fields.serial = serial;
        fields.path = (options & kOptionAlsoOnRootBus) != 0 ? kAlsoOnRootBusPath : kPath;
        DBusError error;
        dbus_error_init(&error);
        message = BuildWireMessage(fields, &error);
        if (message == nullptr) {
            Log(LogLevel::Warning, "cannot build message \"%s\": %s", name8->c_str(),
                error.message != nullptr ? error.message : "out of memory");
            dbus_error_free(&error);
            return TIDEWIRE_STATUS_INVALID_PARAMETER;
        }
        ok = true;
    } else {
        // A large message is appended by libdbus, which copies its texts once.
        message = dbus_message_new_signal(
            (options & kOptionAlsoOnRootBus) != 0 ? kAlsoOnRootBusPath : kPath, kInterface,
            kMember);
        if (message == nullptr) {
            return TIDEWIRE_STATUS_NO_MEMORY;
        }
        const char* nameArg = name8->c_str();
        const auto* headerBytes = reinterpret_cast<const uint8_t*>(&header);
        const auto* senderArg = reinterpret_cast<const uint8_t*>(senderText.data());
        const auto* payloadArg = reinterpret_cast<const uint8_t*>(payloadText.data());
        ok = dbus_message_append_args(
            message, DBUS_TYPE_STRING, &nameArg, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &headerBytes,
            int(sizeof(header)), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &senderArg, int(senderBytes),
            DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &payloadArg, int(payloadBytes), DBUS_TYPE_UINT32,
            &options, DBUS_TYPE_INVALID);
        if (ok && replyAndCopy) {
            const char* addressee = destination->c_str();
            ok = dbus_message_append_args(message, DBUS_TYPE_STRING, &addressee, DBUS_TYPE_INVALID);
        } else if (ok && destination) {
            ok = dbus_message_set_destination(message, destination->c_str());
        }
        dbus_message_set_no_reply(message, TRUE);
        dbus_message_set_serial(message, serial);
    }
    if (!ok) {
        if (message != nullptr) {
            dbus_message_unref(message);
        }
        return TIDEWIRE_STATUS_UNSUCCESSFUL;
    }
    outgoing.message = message;
    outgoing.bytes = messageBytes;
    outgoing.name = std::move(*name8);
    outgoing.replyAndCopy = replyAndCopy;
    return TIDEWIRE_STATUS_SUCCESS;
}

std::optional<uint32_t> Bus::Stranger(const std::string& uniqueName) {
    const std::optional<PeerIdentity> peer = KnownPeer(uniqueName);
    if (!peer || Trusted(peer->uid)) {
        return std::nullopt;
    }
    return peer->uid;
}

std::optional<PeerIdentity> Bus::KnownPeer(const std::string& uniqueName) {
    return shared_.KnownPeer(uniqueName);
}

std::optional<PeerIdentity> Bus::LookupPeer(const std::string& uniqueName) {
    // Unique names are never reused while the daemon runs, so a cached record stays true.
    if (auto known = KnownPeer(uniqueName)) {
        return known;
    }
    // The registry's record first: it holds senders that have left the bus already, and a
    // session read while the sender's process certainly ran. A connection that did not register
    // (no registry, or not a bus handle) is looked up at the daemon. A handle on the root bus
    // asks the registry there, so the answer never queues behind other users' messages.
    std::optional<PeerIdentity> peer;
    bool answered = false;
    if (RootLinkUp()) {
        peer = root_.Get().RegistryRecord(uniqueName, registry::kSharedName, &answered);
    }
    if (!answered) {
        peer = shared_.Get().RegistryRecord(uniqueName);
    }
    if (!peer) {
        peer = shared_.Get().QueryPeer(uniqueName);
        if (!peer) {
            return std::nullopt;
        }
        peer->sessionId = SessionOfProcess(pid_t(peer->pid));
    }
    shared_.RememberPeer(uniqueName, *peer);
    return peer;
}

bool Bus::OnMessage(DBusMessage* message, Link link) {
    if (link == Link::Root &&
        dbus_message_is_signal(message, registry::kInterface, registry::kJoined)) {
        OnJoined(message);  // only root is on the root bus
        return true;
    }
    if (!dbus_message_is_signal(message, kInterface, kMember)) {
        return false;
    }
    if (link == Link::Shared) {
        ++sharedRead_;
    }
    Receive(message, false, link);
    return true;
}

PeerIdentity Bus::RootPeer(const std::string& uniqueName) {
    if (std::optional<PeerIdentity> known = root_.KnownPeer(uniqueName)) {
        return *known;
    }
    // Only root may connect to the root bus: a sender gone before its look-up is still root.
    PeerIdentity peer;
    if (std::optional<PeerIdentity> found = root_.Get().RegistryRecord(uniqueName)) {
        peer = *found;
    } else if ((found = root_.Get().QueryPeer(uniqueName))) {
        peer = *found;
        peer.sessionId = SessionOfProcess(pid_t(peer.pid));
    }
    peer.uniqueName = uniqueName;
    peer.uid = 0;
    root_.RememberPeer(uniqueName, peer);
    return peer;
}

void Bus::Receive(DBusMessage* message, bool onLookupThread, Link link) {
    if (closing_) {
        return;
    }
    try {
        const char* sender = dbus_message_get_sender(message);
        std::optional<IncomingSignal> signal = DecodeSignal(message);
        if (!signal) {
            if (const uint64_t taken = refusals_.Take(Refusal(kMalformed), Clock::now())) {
                Log(LogLevel::Warning, "dropped a malformed message from %s%s",
                    sender != nullptr ? sender : "(unknown)",
                    ReportThrottle::Repeats(taken).c_str());
            }
            return;
        }
        const char* name = signal->name;
        const TidewireMessageHeader claimed = signal->claimed;
        const dbus_uint32_t options = signal->options;
        // A pattern subscription lets every message of the bus in, large ones of other
        // connections (and this one's own) included: one that nothing here takes is passed
        // over before its texts are copied.
        std::vector<std::shared_ptr<Subscription>> targets;
        if (!TestFlag(claimed, TIDEWIRE_FLAG_REPLY)) {
            targets = Targets(name, signal->name16);
            if (targets.empty()) {
                return;
            }
        }
        // The reading thread never waits for a look-up: a sender not known yet (or one whose
        // earlier messages still wait for theirs) has the message queued for the look-up thread.
        std::optional<PeerIdentity> peer;
        if (link == Link::Root) {
            peer = RootPeer(sender);
        } else if (onLookupThread) {
            peer = LookupPeer(sender);
        } else if (!lookups_.Waiting(sender)) {
            peer = KnownPeer(sender);
        }
        if (!peer && !onLookupThread) {
            // A drop is counted and reported there.
            lookups_.Queue(sender, message,
                           size_t(signal->senderLength) + size_t(signal->payloadLength));
            return;
        }
        if (!peer && closing_) {
            return;
        }
        if (!peer) {
            if (const uint64_t taken = refusals_.Take(Refusal(kSenderGone), Clock::now())) {
                Log(LogLevel::Warning, "dropped \"%s\": its sender %s is no longer on the bus%s",
                    name, sender, ReportThrottle::Repeats(taken).c_str());
            }
            return;
        }
        // Root's, which this handle has from the root bus (a reply to it still settles).
        const bool rootsEcho = link == Link::Shared && peer->uid == 0 && RootLinkUp() &&
                               (options & kOptionAlsoOnRootBus) != 0;
        if (rootsEcho && !TestFlag(claimed, TIDEWIRE_FLAG_REPLY)) {
            return;
        }
        uint32_t session = peer->sessionId;
        if (options & kOptionActiveSession) {
            if (peer->uid != 0) {
                if (const uint64_t taken =
                        refusals_.Take(Refusal(kNotAsSession, peer->uid), Clock::now())) {
                    Log(LogLevel::Warning,
                        "dropped \"%s\": uid %u may not send as the active session%s", name,
                        peer->uid, ReportThrottle::Repeats(taken).c_str());
                }
                return;
            }
            session = ActiveConsoleSession();
        }
        // The texts are copied only once something takes them: a message of another user that
        // its sender's share does not admit (Deliver), or a reply this handle refuses, costs the
        // reading thread nothing in proportion to its size.
        const auto received =
            std::make_shared<Received>(message, std::move(*signal), *peer, session);
        if (link == Link::Root) {
            received->messageId |= uint64_t(kRootBusIdBit) << 32;
            root_.MessageTaken();
            received->inFlight = &root_;
        }
        const std::string& ownName = LinkOf(link).UniqueName();
        if (TestFlag(claimed, TIDEWIRE_FLAG_REPLY)) {
            // A reply settles the request it names, when it is addressed to this connection; one
            // broadcast as its own non-reply copy reaches the subscribers of its name as that copy.
            const bool asCopy = (options & kOptionReplyAndCopy) != 0 &&
                                dbus_message_get_destination(message) == nullptr &&
                                TestFlag(claimed, TIDEWIRE_FLAG_NON_REPLY_COPY);
            if (asCopy && !rootsEcho) {
                Deliver(received, Targets(name, received->signal.name16), peer->uid, true);
            }
            auto addressee = DecodeAddress(claimed.addresseeAddress);
            if (asCopy && addressee != ownName) {
                return;  // another connection's reply: only its copy is for this one
            }
            if (addressee != ownName) {
                Log(LogLevel::Debug, "reply \"%s\" matches no pending request", name);
                return;
            }
            if (!Trusted(peer->uid)) {
                // Requests are broadcast and message ids are predictable, so anyone on the bus
                // could answer; only root and this process's own user may settle a request.
                if (const uint64_t taken =
                        refusals_.Take(Refusal(kUntrustedReply, peer->uid), Clock::now())) {
                    Log(LogLevel::Warning,
                        "dropped reply \"%s\" from uid %u (pid %u): only root and uid %u may "
                        "answer this process's requests%s",
                        name, peer->uid, peer->pid, ownUid_,
                        ReportThrottle::Repeats(taken).c_str());
                }
                return;
            }
            std::shared_ptr<const Delivered> reply = Texts(*received, false);
            std::lock_guard lock(mutex_);
            const uint64_t inReplyTo = reply->header.inReplyToId;  // packed: copy first
            // The request went out on both buses with one serial; it is pending by that serial.
            const uint32_t ownNumber =
                link == Link::Root ? (root_.Number() | kRootBusIdBit) : shared_.Number();
            if ((inReplyTo >> 32) != ownNumber) {
                Log(LogLevel::Debug, "reply \"%s\" matches no pending request", name);
                return;
            }
            auto it = pending_.find(uint32_t(inReplyTo));
            if (it != pending_.end()) {
                SettleLocked(it, TIDEWIRE_STATUS_SUCCESS, reply, link);
            } else {
                Log(LogLevel::Debug, "reply \"%s\" matches no pending request", name);
            }
            return;
        }
        Deliver(received, targets, peer->uid);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "dropped a message: %s", e.what());
    }
}

}  // namespace tidewire

/*
 * Runs one simulated bus peer. Subscriptions asked for by Script, Handle and Watch are kept in a
 * list, and Open replays that list, so configuring before or after joining gives the same bus
 * subscriptions. The bus calls OnMessage, which hands each delivery to Receive. Receive drops
 * repeats of a message id and the peer's own messages, records the rest, and asks AnswerFor for
 * requests. Delayed replies go to a timer thread that runs its queued work one item at a time.
 * mutex_ guards rules, responders, subscriptions and seen ids; recordMutex_ guards the record
 * file; timerMutex_ guards the delay queue.
 */
#include "peers/core/BusPeer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "core/Bus.h"
#include "core/ReplyConvention.h"
#include "core/Stamp.h"
#include "core/Text.h"

namespace sim::peers {
namespace {

// How many message ids are kept to record a message once although several of the peer's
// subscriptions (a name and a pattern) bring it.
constexpr size_t kSeenLimit = 4096;

// A text that does not convert becomes empty, so one bad field does not stop the delivery from
// being recorded.
std::string Utf8(const char16_t* text) {
    return tidewire::Utf16ToUtf8(tidewire::View(text)).value_or(std::string());
}

std::u16string Utf16(const std::string& text) {
    return tidewire::Utf8ToUtf16(text).value_or(std::u16string());
}

// Reads four bytes little-endian: bytes {0x2A, 0, 0, 0} give 42. ReceivedOf reads the uid from the
// first four bytes of originatorExtra and the pid from the next four.
uint32_t ReadU32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// The answer a rule gives now; for a pattern, its groups are put into the reply's texts.
Answer TakeAnswer(AnswerRule& rule, size_t& used, const std::smatch* match) {
    // Picks the answer by how often the rule has answered, held at the last one. With three
    // answers, uses 0, 1 and 2 give answers 0, 1 and 2, and every later use gives answer 2. Script
    // refuses a rule without answers, so size() - 1 is at least 0 here.
    Answer answer = rule.answers[std::min(used, rule.answers.size() - 1)];
    ++used;
    if (match != nullptr) {
        // smatch::format puts the groups in place of $1, $2 and so on. Pattern
        // AlertManager\.Alert\.Show\.(.*) matching AlertManager.Alert.Show.Low, with reply name
        // Done.$1, gives Done.Low. Only the copy is changed, so the rule keeps its $ forms for the
        // next request.
        answer.name = match->format(answer.name);
        answer.payload = match->format(answer.payload);
    }
    return answer;
}

}  // namespace

Received ReceivedOf(const TidewireMessageHeader& header, const char16_t* name,
                    const char16_t* sender, const char16_t* payload) {
    Received message;
    message.name = Utf8(name);
    message.sender = Utf8(sender);
    message.payload = Utf8(payload);
    // An address that does not decode leaves origin empty.
    message.origin = tidewire::DecodeAddress(header.originatorAddress).value_or(std::string());
    message.uid = ReadU32(header.originatorExtra);
    message.pid = ReadU32(header.originatorExtra + 4);
    message.session = header.sessionId;
    message.replyRequested = tidewire::TestFlag(header, TIDEWIRE_FLAG_REPLY_REQUESTED);
    // The whole header is kept so that Reply can build the reply header from it, even when the
    // reply runs later on the timer thread.
    message.header = header;
    return message;
}

// Writes the fields in a fixed order as one JSON object with no trailing newline; Record adds the
// newline. String values are passed with their length, so the whole std::string is written.
std::string RecordLine(const Received& message) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    out.StartObject();
    const auto text = [&](const char* key, const std::string& value) {
        out.Key(key);
        out.String(value.data(), rapidjson::SizeType(value.size()));
    };
    text("name", message.name);
    text("sender", message.sender);
    text("payload", message.payload);
    text("origin", message.origin);
    out.Key("uid");
    out.Uint(message.uid);
    out.Key("pid");
    out.Uint(message.pid);
    out.Key("session");
    out.Uint(message.session);
    out.Key("replyRequested");
    out.Bool(message.replyRequested);
    out.EndObject();
    return buffer.GetString();
}

// timer_ is declared after the timer members that TimerLoop uses, so they are constructed before
// the thread starts and waits on timerWake_.
BusPeer::BusPeer() : timer_([this] { TimerLoop(); }) {}

// Close runs first, so the timer thread is joined and the bus is left before the record file is
// closed.
BusPeer::~BusPeer() {
    Close();
    std::lock_guard lock(recordMutex_);
    if (record_ != nullptr) {
        std::fclose(record_);
    }
}

bool BusPeer::Open(std::string& error) {
    // A second Open keeps the connection it already has.
    if (bus_) {
        return true;
    }
    bus_ = tidewire::Bus::Open();
    if (!bus_) {
        error = "cannot join the bus of the machine";
        return false;
    }
    // The list is copied under mutex_ and subscribed without holding it, because the delivery path
    // (Receive, AnswerFor) takes the same lock.
    std::vector<std::pair<std::string, bool>> wanted;
    {
        std::lock_guard lock(mutex_);
        wanted = subscriptions_;
    }
    for (const auto& [text, pattern] : wanted) {
        if (!SubscribeNow(text, pattern, error)) {
            // Stops at the first failed subscription. The bus stays joined, and the subscriptions
            // made so far remain.
            return false;
        }
    }
    return true;
}

void BusPeer::Close() {
    {
        std::lock_guard lock(timerMutex_);
        // Setting stopping_ under timerMutex_ makes After refuse new work and ends TimerLoop.
        // Delayed replies still pending are dropped, not run.
        stopping_ = true;
        timed_.clear();
    }
    timerWake_.notify_all();
    // After the first Close, timer_ is no longer joinable, so the destructor's Close does not join
    // a second time.
    if (timer_.joinable()) {
        timer_.join();
    }
    if (bus_) {
        bus_->Close();
        bus_.reset();
    }
}

std::string BusPeer::UniqueName() const {
    return bus_ ? bus_->UniqueName() : std::string();
}

void BusPeer::SetSender(const std::string& sender) {
    std::lock_guard lock(mutex_);
    // Stored as UTF-16 for the bus. A text that does not convert gives an empty sender.
    sender_ = Utf16(sender);
}

// O_NOFOLLOW refuses a symbolic link at the path. The fstat checks then refuse anything but a
// regular file owned by the effective user. fchmod sets 0644 even on a file that already existed
// with other bits.
bool BusPeer::SetRecordFile(const std::string& path, std::string& error) {
    // Created 0644 whatever the umask: the test or operator that reads it is the only writer.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    struct stat status {};
    const bool own = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                     status.st_uid == ::geteuid() && ::fchmod(fd, 0644) == 0;
    // On success, fdopen takes over fd. On any refusal, fd is closed here, and the earlier record
    // file, if any, stays in use.
    std::FILE* file = own ? ::fdopen(fd, "a") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        error = "cannot write the record file " + path;
        return false;
    }
    // The swap happens under recordMutex_, so a Record running at the same time writes its whole
    // line to either the old file or the new one.
    std::lock_guard lock(recordMutex_);
    if (record_ != nullptr) {
        std::fclose(record_);
    }
    record_ = file;
    return true;
}

bool BusPeer::Script(AnswerRule rule, std::string& error) {
    if (rule.answers.empty()) {
        error = "an answer rule needs an answer";
        return false;
    }
    // Copied before rule is moved, because the subscription below needs them.
    const std::string text = rule.request;
    const bool pattern = rule.pattern;
    {
        std::lock_guard lock(mutex_);
        if (!pattern) {
            // Replacing a rule resets used to 0, so the new answers start again from the first.
            scriptedNames_[text] = ScriptedRule{std::move(rule), std::regex(), 0};
        } else {
            // A replaced pattern rule is removed and the new one appended, so it is now tried
            // after all other pattern rules: with rules A then B, scripting A again gives B then
            // A. A pattern that does not compile throws std::regex_error out of Script.
            std::erase_if(scriptedPatterns_,
                          [&](const ScriptedRule& old) { return old.rule.request == text; });
            std::regex compiled(text, std::regex::ECMAScript);
            scriptedPatterns_.push_back(ScriptedRule{std::move(rule), std::move(compiled), 0});
        }
    }
    // The subscription is made after the rule is stored, so a request delivered through it finds
    // its answer.
    return Subscribe(text, pattern, error);
}

bool BusPeer::Unscript(const std::string& request) {
    std::lock_guard lock(mutex_);
    // Adds both erase counts, because a text can be both a scripted name and a pattern text; true
    // means at least one rule was dropped. The bus subscription stays, so messages of that name
    // are still recorded and can reach a responder.
    return scriptedNames_.erase(request) +
               std::erase_if(scriptedPatterns_,
                             [&](const auto& rule) { return rule.rule.request == request; }) >
           0;
}

bool BusPeer::Handle(const std::string& name, Responder responder, std::string& error) {
    {
        std::lock_guard lock(mutex_);
        // A later Handle for the same name replaces the earlier responder.
        responders_[name] = std::move(responder);
    }
    return Subscribe(name, false, error);
}

bool BusPeer::HandlePattern(const std::string& pattern, Responder responder, std::string& error) {
    try {
        // The pattern is compiled before anything is stored, so a bad pattern leaves no entry.
        // Repeating a pattern text appends a second entry, and in AnswerFor the first stored one
        // wins.
        std::regex compiled(pattern, std::regex::ECMAScript);
        std::lock_guard lock(mutex_);
        patternResponders_.push_back({pattern, std::move(compiled), std::move(responder)});
    } catch (const std::regex_error&) {
        error = "bad pattern " + pattern;
        return false;
    }
    return Subscribe(pattern, true, error);
}

bool BusPeer::Watch(const std::string& name, std::string& error) {
    return Subscribe(name, false, error);
}

bool BusPeer::WatchPattern(const std::string& pattern, std::string& error) {
    try {
        // Compiled only to reject a bad pattern; the bus is given the text itself.
        std::regex check(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
        error = "bad pattern " + pattern;
        return false;
    }
    return Subscribe(pattern, true, error);
}

uint32_t BusPeer::Publish(const std::string& name, const std::string& payload) {
    if (!bus_) {
        return TIDEWIRE_STATUS_INVALID_HANDLE;
    }
    std::u16string sender;
    {
        // sender_ is read under mutex_, the lock SetSender also takes.
        std::lock_guard lock(mutex_);
        sender = sender_;
    }
    // No header is passed here, unlike in Reply, which passes the header built from the request.
    return bus_->Publish(nullptr, Utf16(name).c_str(), sender.c_str(), Utf16(payload).c_str(),
                         false);
}

void BusPeer::After(uint32_t delayMs, std::function<void()> work) {
    {
        std::lock_guard lock(timerMutex_);
        if (stopping_) {
            return;
        }
        // Keyed by due time. Entries with equal due times stay in the order they were queued,
        // because multimap inserts equal keys after the existing ones.
        timed_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs),
                       std::move(work));
    }
    // Wakes TimerLoop so it works out its wait again when the new item is due before the one it is
    // sleeping for.
    timerWake_.notify_all();
}

void BusPeer::TimerLoop() {
    std::unique_lock lock(timerMutex_);
    // Each pass checks stopping_, whether the queue is empty and the due time again, because wait
    // and wait_until also return on any notify or spuriously. The earliest entry is always the one
    // taken.
    while (!stopping_) {
        if (timed_.empty()) {
            timerWake_.wait(lock);
            continue;
        }
        const auto due = timed_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            timerWake_.wait_until(lock, due);
            continue;
        }
        auto work = std::move(timed_.begin()->second);
        timed_.erase(timed_.begin());
        // The work runs with timerMutex_ released, so it may call After itself, and Close can set
        // stopping_ meanwhile. Close's join then waits until the running work returns.
        lock.unlock();
        work();
        lock.lock();
    }
}

// A pair already listed returns true without subscribing again, so Script, Handle and Watch on one
// name share a single subscription. The same text as a name and as a pattern counts as two pairs.
// Before Open the pair is only remembered.
bool BusPeer::Subscribe(const std::string& text, bool pattern, std::string& error) {
    {
        std::lock_guard lock(mutex_);
        const std::pair<std::string, bool> key{text, pattern};
        for (const auto& existing : subscriptions_) {
            if (existing == key) {
                return true;
            }
        }
        subscriptions_.push_back(key);
    }
    return !bus_ || SubscribeNow(text, pattern, error);
}

bool BusPeer::SubscribeNow(const std::string& text, bool pattern, std::string& error) {
    // this is passed as the context that OnMessage casts back. A zero result from the bus is taken
    // as failure.
    if (bus_->Subscribe(this, &BusPeer::OnMessage, Utf16(text).c_str(), pattern) == 0) {
        error = "cannot subscribe to " + text;
        return false;
    }
    return true;
}

uint32_t BusPeer::OnMessage(void* context, const TidewireMessageHeader* header,
                            const char16_t* name, const char16_t* sender, const char16_t* payload) {
    try {
        // No exception is let out of the bus callback. Any throw from Receive is printed on
        // stderr, and the delivery still reports success.
        static_cast<BusPeer*>(context)->Receive(*header, name, sender, payload);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peers: cannot handle a message: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "peers: cannot handle a message\n");
    }
    return TIDEWIRE_STATUS_SUCCESS;
}

bool BusPeer::FirstDelivery(uint64_t messageId) {
    std::lock_guard lock(mutex_);
    // One message can arrive once for each matching subscription; only the first copy passes.
    // seen_ holds at most kSeenLimit ids and drops the oldest first: after 4097 distinct ids, the
    // first is forgotten.
    if (!seen_.insert(messageId).second) {
        return false;
    }
    seenOrder_.push_back(messageId);
    if (seenOrder_.size() > kSeenLimit) {
        seen_.erase(seenOrder_.front());
        seenOrder_.pop_front();
    }
    return true;
}

void BusPeer::Receive(const TidewireMessageHeader& header, const char16_t* name,
                      const char16_t* sender, const char16_t* payload) {
    if (!FirstDelivery(header.messageId)) {
        return;
    }
    const Received message = ReceivedOf(header, name, sender, payload);
    // What the peer itself publishes (its replies' ordinary copies, its notifications) comes
    // back to it when it watches the name; that is not something it received. (Told by the
    // message id: a sender on the root bus can have the peer's name on the shared bus.)
    if (bus_ && bus_->SentByThisHandle(header.messageId)) {
        return;
    }
    // Recorded before it is answered, so whoever sees the reply finds the request recorded.
    Record(message);
    // Only requests that ask for a reply are answered; everything else is just recorded.
    if (!message.replyRequested) {
        return;
    }
    const auto answer = AnswerFor(message);
    if (!answer || answer->silent) {
        return;
    }
    if (answer->delayMs == 0) {
        Reply(message, *answer);
        return;
    }
    // The message and the answer are copied into the work, because Receive's copies are gone by
    // the time it runs. Close drops the work if it is still pending.
    After(answer->delayMs, [this, message, reply = *answer] { Reply(message, reply); });
}

// Tries, in order: an exact scripted name, scripted patterns in list order, an exact responder,
// then the first matching pattern responder. Scripted answers are taken under mutex_, so two
// requests arriving together each advance used once.
std::optional<Answer> BusPeer::AnswerFor(const Received& request) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        auto scripted = scriptedNames_.find(request.name);
        if (scripted != scriptedNames_.end()) {
            return TakeAnswer(scripted->second.rule, scripted->second.used, nullptr);
        }
        std::smatch match;
        for (auto& rule : scriptedPatterns_) {
            // regex_match needs the whole name to match: pattern Show does not match the name
            // Show.Low.
            if (std::regex_match(request.name, match, rule.pattern)) {
                return TakeAnswer(rule.rule, rule.used, &match);
            }
        }
        auto handler = responders_.find(request.name);
        if (handler != responders_.end()) {
            // Copied out so the responder can be called after the lock is released.
            responder = handler->second;
        } else {
            for (const auto& candidate : patternResponders_) {
                if (std::regex_match(request.name, candidate.pattern)) {
                    responder = candidate.responder;
                    break;
                }
            }
        }
    }
    // Responders run without the peer's lock: they may publish or script answers themselves.
    return responder ? responder(request) : std::nullopt;
}

// Sends two publishes. The first carries the reply header with NON_REPLY_COPY set. The second
// keeps that flag, clears REPLY and zeroes inReplyToId, and is sent only when the first succeeded.
// The status returned is that of the first publish that failed.
uint32_t BusPeer::Reply(const Received& request, const Answer& answer) {
    if (!bus_) {
        return TIDEWIRE_STATUS_INVALID_HANDLE;
    }
    std::u16string sender;
    {
        std::lock_guard lock(mutex_);
        sender = sender_;
    }
    const std::u16string name = Utf16(answer.name);
    const std::u16string payload = Utf16(answer.payload);
    // The reply goes to the requester; then the same message goes out as an ordinary message for
    // subscribers of its name, as the system's own bus client answers.
    TidewireMessageHeader reply = tidewire::ReplyHeaderFor(request.header);
    tidewire::SetFlag(reply, TIDEWIRE_FLAG_NON_REPLY_COPY, true);
    uint32_t status = bus_->Publish(&reply, name.c_str(), sender.c_str(), payload.c_str(), false);
    if (status == TIDEWIRE_STATUS_SUCCESS) {
        tidewire::SetFlag(reply, TIDEWIRE_FLAG_REPLY, false);
        reply.inReplyToId = 0;
        status = bus_->Publish(&reply, name.c_str(), sender.c_str(), payload.c_str(), false);
    }
    if (status != TIDEWIRE_STATUS_SUCCESS) {
        // Also printed here, because the timer work that sends a delayed reply discards the
        // returned status.
        std::fprintf(stderr, "peers: cannot answer %s: status 0x%08X\n", request.name.c_str(),
                     status);
    }
    return status;
}

void BusPeer::Record(const Received& message) {
    // The line is built before taking the lock. Without a record file, nothing is written.
    const std::string line = RecordLine(message) + "\n";
    std::lock_guard lock(recordMutex_);
    if (record_ != nullptr) {
        std::fwrite(line.data(), 1, line.size(), record_);
        // Flushed after each line, so a test reading the file sees a request as soon as it is
        // recorded.
        std::fflush(record_);
    }
}

}  // namespace sim::peers

// WinHTTP's handle hierarchy: a session opens connections, a connection opens requests. A
// HINTERNET names an entry of the area's own handle table (it is not a kernel handle); each
// object keeps its parent alive, and a closed handle is out of the table at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/AsyncWorker.h"
#include "http/CurlTransfer.h"
#include "http/HttpSettings.h"
#include "winhttp.h"

namespace win32::http {

enum class HandleKind { Session, Connection, Request };

// Milliseconds; 0 waits without limit.
struct Timeouts {
    int resolve = 0;
    int connect = 60000;
    int send = 30000;
    int receive = 30000;
};

// What a handle hands down to the handles opened from it.
struct HandleSettings {
    WINHTTP_STATUS_CALLBACK callback = nullptr;
    DWORD notificationFlags = 0;
    Timeouts timeouts;
    DWORD redirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    DWORD maxRedirects = 10;
    bool redirectsDisabled = false;
    bool async = false;
};

class InternetObject : public std::enable_shared_from_this<InternetObject> {
public:
    explicit InternetObject(HandleKind kind, HandleSettings settings)
        : kind_(kind), settings_(settings) {}
    virtual ~InternetObject() = default;

    HandleKind kind() const { return kind_; }
    HINTERNET handle() const { return handle_; }
    void set_handle(HINTERNET h) { handle_ = h; }

    HandleSettings Settings() const;
    void UpdateSettings(const std::function<void(HandleSettings&)>& change);
    DWORD_PTR Context() const { return context_.load(); }
    void SetContext(DWORD_PTR context) { context_.store(context); }

    // Calls the handle's status callback when its notification flags ask for the status.
    void Notify(DWORD status, void* info, DWORD length);

    // Stops the handle's work before it leaves the table (requests cancel and wait for their
    // asynchronous operation); the base has nothing to stop.
    virtual void BeginClose() {}

private:
    const HandleKind kind_;
    HINTERNET handle_ = nullptr;
    mutable std::mutex mutex_;
    HandleSettings settings_;
    std::atomic<DWORD_PTR> context_{0};
};

class Session : public InternetObject {
public:
    Session(HandleSettings settings, std::string agent, HttpSettings machine)
        : InternetObject(HandleKind::Session, settings),
          agent_(std::move(agent)),
          machine_(std::move(machine)) {}
    const std::string& agent() const { return agent_; }
    const HttpSettings& machine() const { return machine_; }

private:
    const std::string agent_;
    const HttpSettings machine_;
};

class Connection : public InternetObject {
public:
    Connection(std::shared_ptr<Session> session, std::string host, INTERNET_PORT port)
        : InternetObject(HandleKind::Connection, session->Settings()),
          session_(std::move(session)),
          host_(std::move(host)),
          port_(port) {}
    const std::shared_ptr<Session>& session() const { return session_; }
    const std::string& host() const { return host_; }
    INTERNET_PORT port() const { return port_; }

private:
    const std::shared_ptr<Session> session_;
    const std::string host_;
    const INTERNET_PORT port_;
};

struct RequestLine {
    std::string verb;
    std::string target;
    bool http10 = false;
    bool secure = false;
};

// One request: its headers, its exchange with the server and, for an asynchronous session, the
// worker that runs its operations. Operations run one at a time; closing the handle cancels the
// running one (ERROR_WINHTTP_OPERATION_CANCELLED) and waits for its notification.
class Request : public InternetObject {
public:
    Request(std::shared_ptr<Connection> connection, RequestLine line)
        : InternetObject(HandleKind::Request, connection->Settings()),
          connection_(std::move(connection)),
          requested_(line),
          line_(std::move(line)) {}

    DWORD AddHeaders(const HeaderList& headers, DWORD modifiers);

    // The four operations, run synchronously on the calling thread.
    DWORD Send(const HeaderList& extraHeaders, std::string body);
    DWORD Receive();
    DWORD QueryDataAvailable(DWORD& available);
    DWORD Read(void* buffer, DWORD size, DWORD& read);

    // The received head, or ERROR_WINHTTP_INCORRECT_HANDLE_STATE before the response arrived.
    Result<ResponseHead> Head() const;

    // Runs an operation on the worker; the job delivers its own notification.
    bool Post(std::function<void()> job);

    bool cancelled() const { return cancelled_.load(); }
    void BeginClose() override;

private:
    enum class State { Created, Sent, Received };

    // Takes the operation lock and checks the request is not cancelled and (when given) in the
    // required state.
    DWORD BeginOperation(std::unique_lock<std::mutex>& op, std::optional<State> required);
    DWORD StartExchange(const std::string& baseUrl, const std::string& target);
    DWORD FollowRedirect(const ResponseHead& head, bool& followed);
    // The request's receive timeout under the machine's limit.
    int ReceiveTimeout() const;
    // Writes the layer's one line about a failed exchange (once per exchange) and returns the
    // error.
    DWORD Reported(DWORD error);

    const std::shared_ptr<Connection> connection_;
    const RequestLine requested_;
    RequestLine line_;          // the requested line, or what the last redirect made of it
    mutable std::mutex mutex_;  // headers, state and head
    std::mutex operation_;      // one operation at a time
    HeaderList headers_;
    HeaderList sentHeaders_;
    std::string body_;
    std::string baseUrl_;
    std::string currentTarget_;
    State state_ = State::Created;
    DWORD redirects_ = 0;
    // When the exchange (with its redirects) must have ended: the machine's download time limit
    // from the send.
    std::chrono::steady_clock::time_point deadline_;
    ResponseHead head_;
    CurlTransfer transfer_;
    bool failureReported_ = false;  // of the current exchange
    std::atomic<bool> cancelled_{false};
    AsyncWorker worker_;
};

// The handle table.
HINTERNET AddHandle(std::shared_ptr<InternetObject> object);
std::shared_ptr<InternetObject> FindHandle(HINTERNET handle);
// Marks the handle as closing (so a second close fails) and returns its object; lookups still
// find it until RemoveHandle, so operations started by callbacks during the close see the
// cancellation.
std::shared_ptr<InternetObject> BeginCloseHandle(HINTERNET handle);
bool RemoveHandle(HINTERNET handle);

template <typename T>
std::shared_ptr<T> FindHandleOf(HINTERNET handle, HandleKind kind, DWORD& error) {
    auto object = FindHandle(handle);
    if (!object) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (object->kind() != kind) {
        error = ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

}  // namespace win32::http

/*
 * Runs an HTTPS server with cpp-httplib that answers every GET from a Scenario. Handle first
 * records the request, in memory and optionally in a JSON-lines file. It then takes the next
 * scripted response for the path under basePath, or serves a file under filesPrefix, or answers
 * 404. Answer applies delays, dropped connections, headers and redirects, and hands body faults to
 * StreamBody. mutex_ guards the scenario, the per-route counters, the recorded requests, the
 * record file and stopped_. Start must run before requests arrive; Stop sets stopped_ to cut waits
 * short, then stops the server and joins the listener thread.
 */
#include "webservice/simulator/WebServiceSimulator.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <zeltext.h>

namespace sim::webservice {

namespace {

// Writes the key followed by an array of two-string arrays, which is the shape ShowRequests in the
// program reads back.
void WritePairs(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* key,
                const std::vector<std::pair<std::string, std::string>>& pairs) {
    w.Key(key);
    w.StartArray();
    for (const auto& [name, value] : pairs) {
        w.StartArray();
        w.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
        w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
        w.EndArray();
    }
    w.EndArray();
}

// The record file keeps no header value (the tokens travel in headers): each header is
// recorded as "sent", which is all that reading the file shows.
std::string ToJsonLine(const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& header : r.headers) {
        headers.emplace_back(header.first, "sent");
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("method");
    w.String(r.method.c_str());
    w.Key("target");
    w.String(r.target.c_str());
    w.Key("path");
    w.String(r.path.c_str());
    // The multiset is already sorted, so query pairs go out ordered by name and then value, not in
    // request order.
    WritePairs(w, "query", {r.query.begin(), r.query.end()});
    WritePairs(w, "headers", headers);
    w.EndObject();
    // One JSON object per line, ended by a newline, so the file can be appended to and read line
    // by line.
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// Appends to a file readable by its owner only (made so if it was not).
void AppendOwnerOnly(const std::string& path, const std::string& text) {
    // For a file that already exists the creation mode is ignored, so the fchmod below is what
    // makes it owner-only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    bool written = ::fchmod(fd, 0600) == 0;
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried; any other error or a zero write stops, and the failure
        // is dropped silently.
        written = put > 0 || (put < 0 && errno == EINTR);
        done += put > 0 ? static_cast<size_t>(put) : 0;
    }
    ::close(fd);
}

int HexDigit(char c) {
    return zel::text::HexDigitValue(static_cast<unsigned char>(c));
}

// Decodes URL escapes: "%41" becomes 'A' and '+' becomes a space. A '%' without two hex digits
// after it, as in "a%4", is kept literally.
std::string DecodeComponent(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// Headers the server library adds to what it received.
bool IsServerAddedHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

}  // namespace

// Splits everything after the first '?' on '&'. Empty items are skipped, and an item without '='
// gets an empty value, so "/p?a=1&&b" yields ("a","1") and ("b","").
std::multiset<std::pair<std::string, std::string>> ParseQuery(const std::string& target) {
    std::multiset<std::pair<std::string, std::string>> query;
    const auto mark = target.find('?');
    if (mark == std::string::npos) {
        return query;
    }
    std::string_view rest(target);
    rest.remove_prefix(mark + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        if (!item.empty()) {
            const auto eq = item.find('=');
            query.emplace(DecodeComponent(item.substr(0, eq)),
                          eq == std::string_view::npos ? std::string()
                                                       : DecodeComponent(item.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    return query;
}

WebServiceSimulator::WebServiceSimulator(std::string certFile, std::string keyFile,
                                         Scenario scenario)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())),
      scenario_(std::move(scenario)) {
    // Only GET is routed, and the ".*" pattern sends every path to Handle.
    server_->Get(".*",
                 [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
}

WebServiceSimulator::~WebServiceSimulator() {
    // Stop only joins the listener if it is joinable, so destroying a simulator that was never
    // started or already stopped works the same way.
    Stop();
}

int WebServiceSimulator::Start(const std::string& address, int port) {
    if (!server_->is_valid()) {
        return -1;
    }
    int bound = port;
    // With port 0 the library picks the port and returns it; otherwise the requested port is
    // returned as given.
    if (port == 0) {
        bound = server_->bind_to_any_port(address);
    } else if (!server_->bind_to_port(address, port)) {
        return -1;
    }
    if (bound <= 0) {
        return -1;
    }
    // The thread captures this, so Stop must join it before the simulator goes away.
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the listener runs would be lost, so return only once it accepts.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bound;
}

void WebServiceSimulator::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so a handler inside WaitUnlessStopped cannot miss it; the notify
        // follows once the lock is released.
        stopped_ = true;
    }
    stopping_.notify_all();
    server_->stop();
    if (listener_.joinable()) {
        listener_.join();
    }
}

void WebServiceSimulator::SetScenario(Scenario scenario) {
    std::lock_guard<std::mutex> lock(mutex_);
    scenario_ = std::move(scenario);
    // The counters are cleared, so every route of the new scenario starts again at its first
    // response.
    served_.clear();
}

void WebServiceSimulator::SetRecordFile(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordFile_ = std::move(path);
}

std::vector<RecordedRequest> WebServiceSimulator::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller is not affected by requests that arrive
    // later.
    return requests_;
}

void WebServiceSimulator::Record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    // The query comes from the raw target, since the path the library hands over has no query
    // string.
    r.query = ParseQuery(req.target);
    for (const auto& [name, value] : req.headers) {
        if (!IsServerAddedHeader(name)) {
            r.headers.emplace_back(name, value);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Appending under the mutex keeps lines from concurrent handlers from interleaving in the
    // file.
    if (!recordFile_.empty()) {
        AppendOwnerOnly(recordFile_, ToJsonLine(r));
    }
    requests_.push_back(std::move(r));
}

void WebServiceSimulator::Handle(const httplib::Request& req, httplib::Response& res) {
    // Recording comes before matching, so 404s and dropped connections appear in the record too.
    Record(req);
    std::optional<ScriptedResponse> scripted;
    std::string filesPrefix;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string& base = scenario_.basePath;
        // A prefix match on the base path: with base "/zel/v3/", the path "/zel/v3/messages/x"
        // looks up the route "messages/x".
        if (req.path.compare(0, base.size(), base) == 0) {
            auto route = scenario_.routes.find(req.path.substr(base.size()));
            if (route != scenario_.routes.end()) {
                // Each route has a use counter that starts at 0. Clamping with std::min makes the
                // last response repeat: with two responses, the third and later requests get index
                // 1.
                size_t& used = served_[route->first];
                // The response is copied out, so Answer runs without the lock and one request's
                // delay does not hold up the others.
                scripted = route->second[std::min(used, route->second.size() - 1)];
                ++used;
            }
        }
        filesPrefix = scenario_.filesPrefix;
    }
    if (scripted) {
        Answer(*scripted, req, res);
        return;
    }
    // Files are consulted only when no route matched; a file that cannot be served falls through
    // to the 404.
    if (!filesPrefix.empty() && req.path.compare(0, filesPrefix.size(), filesPrefix) == 0 &&
        ServeFile(req.path.substr(filesPrefix.size()), res)) {
        return;
    }
    res.status = 404;
}

void WebServiceSimulator::Answer(const ScriptedResponse& scripted, const httplib::Request& req,
                                 httplib::Response& res) {
    if (scripted.delayMs > 0) {
        // The result is ignored: after Stop the wait ends at once and the response goes on as
        // scripted.
        WaitUnlessStopped(std::chrono::milliseconds(scripted.delayMs));
    }
    if (scripted.drop == ScriptedResponse::Drop::BeforeResponse) {
        // Cut the connection under the server: the client sees it close without an answer.
        if (req.ssl != nullptr) {
            ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        }
        res.status = 500;
        return;
    }
    res.status = scripted.status;
    for (const auto& [name, value] : scripted.headers) {
        res.set_header(name, value);
    }
    if (scripted.zelcache) {
        res.set_header("x-zelcache", *scripted.zelcache);
    }
    // A redirect replaces the status and any body, but keeps the scripted headers already set.
    if (!scripted.redirect.empty()) {
        res.status = 302;
        res.set_header("Location", RedirectTarget(scripted.redirect, req));
        return;
    }
    if (scripted.drop == ScriptedResponse::Drop::MidBody) {
        // Declares the full body length but writes only half of it on the first call. It then
        // fails on the next call, so a 10-byte body goes out as 5 bytes before the response is
        // abandoned.
        auto body = std::make_shared<std::string>(scripted.body);
        res.set_content_provider(body->size(), "application/json",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         return false;  // drop after the first half
                                     }
                                     sink.write(body->data(), body->size() / 2);
                                     return true;
                                 });
        return;
    }
    // Any body fault, or a file source, goes through StreamBody; a plain response uses
    // set_content.
    if (!scripted.file.empty() || scripted.truncateAt || scripted.contentLength ||
        scripted.rateBytesPerSec > 0 || scripted.corruptAt || scripted.chunked) {
        if (!StreamBody(scripted, res)) {
            res.status = 500;
        }
        return;
    }
    // An empty body sets no content, so the response has only its status and headers.
    if (!scripted.body.empty()) {
        res.set_content(scripted.body, "application/json");
    }
}

bool WebServiceSimulator::WaitUnlessStopped(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns the predicate, so this is true when the full time passed
    // and false as soon as Stop has run, even if it ran before the call.
    return !stopping_.wait_for(lock, time, [this] { return stopped_; });
}

std::string WebServiceSimulator::RedirectTarget(const std::string& redirect,
                                                const httplib::Request& req) {
    // The Host header usually carries the port. "same-host" keeps it, "http" strips everything
    // from the last ':', and any other value is used as the host with https and no port.
    const std::string host = req.get_header_value("Host");
    if (redirect == "same-host") {
        return "https://" + host + req.target;
    }
    if (redirect == "http") {
        return "http://" +
               host.substr(0,
                           host.rfind(':') == std::string::npos ? host.size() : host.rfind(':')) +
               req.target;
    }
    return "https://" + redirect + req.target;
}

// Sends the scripted body (or file) with its faults: at most truncateAt bytes before the
// connection closes, under the declared length, throttled and with one byte flipped.
bool WebServiceSimulator::StreamBody(const ScriptedResponse& scripted, httplib::Response& res) {
    struct Source {
        std::string memory;
        std::ifstream file;
        bool fromFile = false;
        size_t size = 0;

        // An in-memory read is clamped to the body, so an offset past the end reads 0 bytes. A
        // file read clears the stream flags before seeking, so an earlier short read does not
        // block this one.
        size_t Read(size_t offset, char* buffer, size_t length) {
            if (!fromFile) {
                const size_t n = std::min(length, size - std::min(offset, size));
                std::memcpy(buffer, memory.data() + offset, n);
                return n;
            }
            file.clear();
            file.seekg(static_cast<std::streamoff>(offset));
            file.read(buffer, static_cast<std::streamsize>(length));
            return static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0));
        }
    };
    auto source = std::make_shared<Source>();
    if (scripted.file.empty()) {
        source->memory = scripted.body;
        source->size = source->memory.size();
    } else {
        std::error_code ec;
        source->size = static_cast<size_t>(std::filesystem::file_size(scripted.file, ec));
        source->file.open(scripted.file, std::ios::binary);
        source->fromFile = true;
        // A missing or unreadable file makes StreamBody return false, which Answer turns into a
        // 500.
        if (ec || !source->file) {
            return false;
        }
    }
    // A chunked body declares no length; it ends with its last chunk unless cut short.
    const bool chunked = scripted.chunked;
    // A chunked body gets SIZE_MAX as its declared length, so the "past the declared length" case
    // in the provider never applies to it.
    const size_t declared = chunked ? SIZE_MAX : scripted.contentLength.value_or(source->size);
    // The bytes actually sent: a 1000-byte body with truncateAt 100 sends 100 and sets cut;
    // without truncateAt the whole body goes.
    const size_t sent = std::min(source->size, scripted.truncateAt.value_or(source->size));
    const bool cut = sent < source->size;
    const size_t rate = scripted.rateBytesPerSec;
    const std::optional<size_t> corruptAt = scripted.corruptAt;
    auto provider = [this, source, declared, sent, cut, chunked, rate, corruptAt](
                        size_t offset, httplib::DataSink& sink) {
        // A chunked body that was not cut is ended properly with sink.done(); every other case
        // fails the provider, leaving the client short of what it expected.
        if (offset >= sent) {
            if (chunked && !cut) {
                sink.done();
                return true;
            }
            return false;  // everything that goes out went: close under the client
        }
        // Throttled: a twentieth of the rate every 50 ms.
        size_t chunk = rate > 0 ? std::max<size_t>(rate / 20, 1) : size_t{64} * 1024;
        chunk = std::min(chunk, sent - offset);
        if (offset + chunk >= declared) {
            chunk = sent - offset;  // past the declared length: the rest at once
        }
        std::vector<char> buffer(chunk);
        const size_t got = source->Read(offset, buffer.data(), chunk);
        if (got == 0) {
            return false;
        }
        // The flipped byte is changed only in the chunk that holds it; a corruptAt at or past sent
        // never goes out.
        if (corruptAt && *corruptAt >= offset && *corruptAt < offset + got) {
            buffer[*corruptAt - offset] = static_cast<char>(~buffer[*corruptAt - offset]);
        }
        if (!sink.write(buffer.data(), got)) {
            return false;
        }
        // After Stop, the wait returns false, which ends a throttled stream early.
        return rate == 0 || WaitUnlessStopped(std::chrono::milliseconds(got * 1000 / rate));
    };
    if (chunked) {
        res.set_chunked_content_provider("application/octet-stream", provider);
    } else {
        res.set_content_provider(declared, "application/octet-stream",
                                 [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                     return provider(offset, sink);
                                 });
    }
    return true;
}

bool WebServiceSimulator::ServeFile(const std::string& relative, httplib::Response& res) {
    std::string root;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        root = scenario_.filesRoot;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    // weakly_canonical resolves ".." and the symbolic links of the parts that exist, so the
    // comparison below is made on real locations.
    const fs::path base = fs::weakly_canonical(root, ec);
    const fs::path file = fs::weakly_canonical(base / relative, ec);
    // Only files inside the root: no "..", no links out of it.
    const auto [end, _] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    // An empty relative path, such as a request for the prefix itself, is refused and ends in 404.
    if (ec || relative.empty() || end != base.end() || !fs::is_regular_file(file, ec)) {
        return false;
    }
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    const auto size = static_cast<size_t>(fs::file_size(file, ec));
    if (!*in || ec) {
        return false;
    }
    res.status = 200;
    res.set_content_provider(
        size, "application/octet-stream",
        [in](size_t offset, size_t length, httplib::DataSink& sink) {
            // Reads at most 64 KiB per call at the requested offset; a zero-byte read or a failed
            // write ends the transfer.
            char buffer[64 * 1024];
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof(buffer))));
            const auto got = in->gcount();
            return got > 0 && sink.write(buffer, static_cast<size_t>(got));
        });
    return true;
}

}  // namespace sim::webservice

#include "zeltool/CodeText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <windows.h>
#include <winhttp.h>
#include <zeltext.h>

namespace zeltool {
namespace {

struct CodeEntry {
    CodeKind kind;
    uint32_t code;
    const char* text;
};

// The texts of the codes the tools print besides Win32 errors, whose texts are the system's
// own (FormatMessageW, also for an HRESULT that carries a Win32 error). The bus's statuses are
// the module manager's; the messaging results are the system's messaging statuses (the fetch
// tool's live message and web-service calls among them), tied to their one definition by
// tests/framework/bus/HeaderContract_test.cpp.
constexpr CodeEntry kTexts[] = {
    {CodeKind::HResult, 0x00000000u, "The operation completed successfully."},
    {CodeKind::HResult, 0x00000001u, "The operation completed with a false answer."},
    {CodeKind::HResult, 0x8000FFFFu, "Catastrophic failure."},
    {CodeKind::HResult, 0x80004001u, "Not implemented."},
    {CodeKind::HResult, 0x80004002u, "No such interface supported."},
    {CodeKind::HResult, 0x80004003u, "Invalid pointer."},
    {CodeKind::HResult, 0x80004004u, "Operation aborted."},
    {CodeKind::HResult, 0x80004005u, "Unspecified error."},
    {CodeKind::HResult, 0x8000000Au,
     "The data necessary to complete this operation is not yet "
     "available."},
    {CodeKind::HResult, 0x800401F0u, "CoInitialize has not been called."},
    {CodeKind::HResult, 0x800401F3u, "Invalid class string."},
    {CodeKind::HResult, 0x800401F8u, "DLL for class not found."},
    {CodeKind::HResult, 0x800401F9u, "Error in the DLL."},
    {CodeKind::HResult, 0x80040154u, "Class not registered."},
    {CodeKind::HResult, 0x80040111u, "ClassFactory cannot supply requested class."},
    {CodeKind::HResult, 0x80040110u, "Class does not support aggregation."},
    {CodeKind::HResult, 0x80010106u, "Cannot change thread mode after it is set."},
    {CodeKind::HResult, 0x80040200u, "Error in registering the type library."},
    {CodeKind::HResult, 0x80040201u, "Error in registering the classes."},
    {CodeKind::HResult, 0x800B0100u, "No signature was present in the subject."},
    {CodeKind::HResult, 0x800B0004u, "The subject is not trusted for the specified action."},
    {CodeKind::HResult, 0x80096010u, "The digital signature of the object did not verify."},
    {CodeKind::HResult, 0x800B0109u,
     "A certificate chain processed, but terminated in a root "
     "certificate which is not trusted by the trust provider."},
    {CodeKind::HResult, 0x800B0111u, "The certificate was explicitly marked as untrusted."},

    {CodeKind::BusStatus, 0x00000000u, "success"},
    {CodeKind::BusStatus, 0x80000001u, "not supported"},
    {CodeKind::BusStatus, 0x80000002u, "unsuccessful"},
    {CodeKind::BusStatus, 0x80000007u, "the bus handle is not valid"},
    {CodeKind::BusStatus, 0x80000008u, "a parameter is not valid"},
    {CodeKind::BusStatus, 0x80000009u, "out of memory"},
    {CodeKind::BusStatus, 0x8000000Au, "not found"},
    {CodeKind::BusStatus, 0x8000000Du, "timed out: no reply came in time"},
    {CodeKind::BusStatus, 0x8000000Eu, "nobody subscribes to the message"},
    {CodeKind::BusStatus, 0x8000000Fu, "an unexpected failure in the bus library"},
    {CodeKind::BusStatus, 0x80000014u, "not authorized: only root may send as the active session"},
    {CodeKind::BusStatus, 0x80000015u, "the session is not valid"},

    {CodeKind::MessagingResult, 0, "asked: a message may or may not have come"},
    {CodeKind::MessagingResult, 1, "the request handler refused the application id"},
    {CodeKind::MessagingResult, 4, "the retrieval did not succeed"},
    {CodeKind::MessagingResult, 5, "no application id"},
    {CodeKind::MessagingResult, 2001, "success"},
    {CodeKind::MessagingResult, 2011, "the request names no application id"},
    {CodeKind::MessagingResult, 2022, "the category is turned off: nothing was asked"},
    {CodeKind::MessagingResult, 2051, "the message could not be fetched"},
    {CodeKind::MessagingResult, 2061, "the service's message is not JSON"},
    {CodeKind::MessagingResult, 2201, "the policy item path was refused"},
    {CodeKind::MessagingResult, 2202, "the policy item is empty"},
    {CodeKind::MessagingResult, 2203, "the service platform's policy lookup failed"},
    {CodeKind::MessagingResult, 3101, "no install folder"},
    {CodeKind::MessagingResult, 3201, "the request parameters were refused"},
    {CodeKind::MessagingResult, 3204, "the request parameters are empty"},
    {CodeKind::MessagingResult, 3301, "no application id"},
    {CodeKind::MessagingResult, 3302, "no service address or client id"},
    {CodeKind::MessagingResult, 3303, "the service URL is unusable (not split, or not https)"},
    {CodeKind::MessagingResult, 3304, "no tokens for the request"},
    {CodeKind::MessagingResult, 3305, "no connection to the service"},
    {CodeKind::MessagingResult, 3306, "the exchange with the service failed"},
    {CodeKind::MessagingResult, 3309, "the service answered an unexpected HTTP status"},
    {CodeKind::MessagingResult, 3310, "no facilitator could be made"},

    // Windows' texts of the Win32 codes an operator meets in the outbox and the traces that the
    // machine's message table does not hold.
    {CodeKind::Win32, ERROR_FILE_TOO_LARGE,
     "The file size exceeds the limit allowed and cannot be saved."},
    {CodeKind::Win32, ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
    {CodeKind::Win32, ERROR_BAD_CONFIGURATION,
     "The configuration data for this product is corrupt.  Contact your support personnel."},
    {CodeKind::Win32, ERROR_NOT_ENOUGH_QUOTA,
     "Not enough quota is available to process this command."},
    {CodeKind::Win32, ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
    {CodeKind::Win32, ERROR_WINHTTP_CANNOT_CONNECT,
     "A connection with the server could not be established"},
    {CodeKind::Win32, ERROR_WINHTTP_NAME_NOT_RESOLVED,
     "The server name or address could not be resolved"},
    {CodeKind::Win32, ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW,
     "The incoming response exceeds an internal WinHTTP size limit."},

    // What the sequencer does with the result of a message web request.
    {CodeKind::WebResult, 0, "done: the request is complete"},
    {CodeKind::WebResult, ERROR_REQ_NOT_ACCEP, "retried after the alert manager's delay"},
    {CodeKind::WebResult, 449, "rescheduled: tried again after the request's reschedule delay"},
    {CodeKind::WebResult, ERROR_CONNECTION_UNAVAIL, "retried after the alert manager's delay"},
    {CodeKind::WebResult, ERROR_RETRY, "retried after the alert manager's delay"},

    // The status of a bus request's reply.
    {CodeKind::ReplyStatus, 0, "received"},
    {CodeKind::ReplyStatus, 1, "pending: no reply yet"},
    {CodeKind::ReplyStatus, 2, "timed out: the peer did not reply in time"},
    {CodeKind::ReplyStatus, 3, "no reply: the peer is gone or refused"},
};

// The Win32 codes an operator meets in the outbox and the traces, annotated where they stand
// in a line. Other numbers in a line (counts, ids, lengths) are left alone.
constexpr uint32_t kOperatorWin32Codes[] = {ERROR_ACCESS_DENIED,
                                            ERROR_INVALID_PARAMETER,
                                            ERROR_DISK_FULL,
                                            ERROR_FILE_TOO_LARGE,
                                            ERROR_NOT_FOUND,
                                            ERROR_FILE_CORRUPT,
                                            ERROR_TIMEOUT,
                                            ERROR_BAD_CONFIGURATION,
                                            ERROR_NOT_ENOUGH_QUOTA,
                                            ERROR_WINHTTP_TIMEOUT,
                                            ERROR_WINHTTP_CANNOT_CONNECT,
                                            ERROR_WINHTTP_NAME_NOT_RESOLVED,
                                            ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW};

constexpr uint32_t kWin32Facility = FACILITY_WIN32;

std::string TableText(CodeKind kind, uint32_t code) {
    for (const CodeEntry& entry : kTexts) {
        if (entry.kind == kind && entry.code == code) {
            return entry.text;
        }
    }
    return {};
}

std::string SystemText(uint32_t error) {
    char16_t buffer[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, buffer, 512, nullptr);
    std::u16string text(buffer, length);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) {
        text.pop_back();
    }
    return zel::text::ToUtf8(text, zel::text::Invalid::Replace).value_or(std::string());
}

std::string Number(CodeKind kind, uint32_t code) {
    if (kind != CodeKind::HResult && kind != CodeKind::BusStatus) {
        return std::to_string(code);
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// The most of a line that is looked at, and the most a line may nest (JSON objects and arrays,
// the texts of the fields that carry codes): the work of a line is bounded whatever it holds.
constexpr size_t kMaxScannedLine = 64 * 1024;
constexpr int kMaxDepth = 16;
// Failed tries to read a '{' as a JSON object, after which a line is read as plain text.
constexpr int kMaxJsonTries = 8;
// The text before a decimal number that may name what it is.
constexpr size_t kContext = 200;

// The JSON fields whose values carry codes: an event's result, the label a failure names its
// cause in, the exception reports' text, a reply's status. Any other field (labels, ids, sizes,
// durations, another document held as text) holds numbers that are no codes.
constexpr std::string_view kCodeFields[] = {"Hit.Result", "Event.Label", "AdditionalInfo",
                                            "replyStatus"};

char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && EqualsNoCase(text.substr(text.size() - tail.size()), tail);
}

bool Contains(std::string_view text, std::string_view part) {
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (EqualsNoCase(text.substr(i, part.size()), part)) {
            return true;
        }
    }
    return false;
}

bool IsWord(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Finds the codes of a line: plain text, and JSON objects within it, whose fields are read
// only where they carry codes.
class LineScanner {
public:
    explicit LineScanner(std::vector<std::string>& out) : out_(out) {}

    void Text(std::string_view line, int depth) {
        size_t i = 0;
        while (i < line.size()) {
            if (line[i] == '{' && depth < kMaxDepth && jsonTries_ < kMaxJsonTries) {
                std::vector<std::string> found;
                LineScanner inner(found);
                inner.jsonTries_ = kMaxJsonTries;  // a field's text is not read as JSON again
                size_t at = i;
                if (inner.Value(line, at, {}, depth + 1)) {
                    for (std::string& code : found) {
                        Add(std::move(code));
                    }
                    i = at;
                    continue;
                }
                ++jsonTries_;
            }
            i = Number(line, i);
        }
    }

private:
    void Add(std::string text) {
        if (std::find(out_.begin(), out_.end(), text) == out_.end()) {
            out_.push_back(std::move(text));
        }
    }

    // Reads the number starting at i, if one starts there, and adds its code; returns where
    // reading goes on.
    size_t Number(std::string_view line, size_t i) {
        const char c = line[i];
        const char before1 = i > 0 ? line[i - 1] : ' ';
        // "Error Code: -2147483635": a status printed signed. A '-' elsewhere is a range or a date.
        const bool negative = c == '-' && i + 1 < line.size() &&
                              std::isdigit(static_cast<unsigned char>(line[i + 1])) &&
                              std::string_view(" :=\"(").find(before1) != std::string_view::npos;
        // Part of a word, a version ("2024.05.3"), a date or a path is no code.
        if (!negative &&
            (!std::isdigit(static_cast<unsigned char>(c)) ||
             (i > 0 && (IsWord(before1) || std::strchr(".-/\\", before1) != nullptr)))) {
            return i + 1;
        }
        size_t end = i + (negative ? 1 : 0);
        const bool hex =
            !negative && (line.compare(i, 2, "0x") == 0 || line.compare(i, 2, "0X") == 0);
        end += hex ? 2 : 0;
        while (end < line.size() && (hex ? std::isxdigit(static_cast<unsigned char>(line[end]))
                                         : std::isdigit(static_cast<unsigned char>(line[end])))) {
            ++end;
        }
        const std::string_view token = line.substr(i, end - i);
        const bool whole = end == line.size() ||
                           !(IsWord(line[end]) ||
                             ((line[end] == '.' || line[end] == '-') && end + 1 < line.size() &&
                              std::isdigit(static_cast<unsigned char>(line[end + 1]))));
        if (!whole ||
            token.size() > (hex        ? 10u
                            : negative ? 11u
                                       : 10u) ||
            (hex && token.size() == 2)) {
            return end;
        }
        const long long value = std::strtoll(std::string(token).c_str(), nullptr, hex ? 16 : 10);
        if (value > 0xFFFFFFFFll || (negative && value < -0x80000000ll)) {
            return end;
        }
        const uint32_t code = static_cast<uint32_t>(value);
        // A status or HRESULT, in hexadecimal or as its decimal (signed or not): by its hex form.
        if (hex || code >= 0x80000000u) {
            for (CodeKind kind : {CodeKind::HResult, CodeKind::BusStatus}) {
                if (!CodeMeaning(kind, code).empty()) {
                    Add(CodeText(kind, code));
                    break;
                }
            }
            return end;
        }
        if (negative || token.size() > 9) {
            return end;
        }
        Decimal(line.substr(0, i), code);
        return end;
    }

    // A decimal code below 0x80000000, named by the words before it.
    void Decimal(std::string_view before, uint32_t code) {
        // The words that name a code stand just before it: only so much is read, so a line of
        // many numbers costs no more than its length times this.
        std::string_view context = before.substr(before.size() - std::min(before.size(), kContext));
        while (!context.empty() &&
               std::string_view(" :=\"").find(context.back()) != std::string_view::npos) {
            context.remove_suffix(1);
        }
        // Line numbers and process ids are never codes.
        if (EndsWith(context, "line number") || EndsWith(context, "line") ||
            EndsWith(context, "pid") || EndsWith(context, "tid")) {
            return;
        }
        // The sentence the number ends: "The reply failed with error code : 2",
        // "The reply status code for AlertManager.Queue.Show is 2", "Reply Status: 2".
        std::string_view sentence = context;
        for (size_t dot = sentence.find(". "); dot != std::string_view::npos;
             dot = sentence.find(". ")) {
            sentence.remove_prefix(dot + 2);
        }
        const bool reply =
            EndsWith(context, "reply status") || EndsWith(context, "replystatus") ||
            (Contains(sentence, "reply") && EndsWith(sentence, "error code")) ||
            (Contains(sentence, "reply status code for ") && EndsWith(sentence, " is"));
        if (reply) {
            if (!TableText(CodeKind::ReplyStatus, code).empty()) {
                Add("reply status " + CodeText(CodeKind::ReplyStatus, code));
            }
            return;
        }
        if (!TableText(CodeKind::WebResult, code).empty() && code >= 400) {
            Add(CodeText(CodeKind::WebResult, code));
            return;
        }
        // The request runner's result, a Win32 error: "... . Status Code: 6".
        const bool win32 = EndsWith(sentence, "status code") ||
                           std::find(std::begin(kOperatorWin32Codes), std::end(kOperatorWin32Codes),
                                     code) != std::end(kOperatorWin32Codes);
        if (win32 && !CodeMeaning(CodeKind::Win32, code).empty()) {
            Add(CodeText(CodeKind::Win32, code));
        }
    }

    static void SkipSpace(std::string_view line, size_t& at) {
        while (at < line.size() && IsSpace(line[at])) {
            ++at;
        }
    }

    // Reads a JSON string at `at` (its opening quote) into `text`, escapes undone (a \u escape
    // outside ASCII becomes '?': no code is written that way).
    static bool String(std::string_view line, size_t& at, std::string& text) {
        if (at >= line.size() || line[at] != '"') {
            return false;
        }
        for (++at; at < line.size(); ++at) {
            const char c = line[at];
            if (c == '"') {
                ++at;
                return true;
            }
            if (c != '\\') {
                text.push_back(c);
                continue;
            }
            if (++at >= line.size()) {
                return false;
            }
            switch (line[at]) {
                case 'n':
                case 'r':
                case 't':
                case 'b':
                case 'f':
                    text.push_back(' ');
                    break;
                case 'u': {
                    if (at + 4 >= line.size()) {
                        return false;
                    }
                    const std::string digits(line.substr(at + 1, 4));
                    if (!std::all_of(digits.begin(), digits.end(), [](char d) {
                            return std::isxdigit(static_cast<unsigned char>(d));
                        })) {
                        return false;
                    }
                    const unsigned long unit = std::strtoul(digits.c_str(), nullptr, 16);
                    text.push_back(unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?');
                    at += 4;
                    break;
                }
                default:
                    text.push_back(line[at]);
            }
        }
        return false;
    }

    // Reads one JSON value at `at`, the value of the field `key`; the codes of the fields that
    // carry them are added. False when the text is not JSON there.
    bool Value(std::string_view line, size_t& at, std::string_view key, int depth) {
        if (depth > kMaxDepth) {
            return false;
        }
        SkipSpace(line, at);
        if (at >= line.size()) {
            return false;
        }
        const bool carries = std::any_of(std::begin(kCodeFields), std::end(kCodeFields),
                                         [&](std::string_view field) { return field == key; });
        const char c = line[at];
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at;
            SkipSpace(line, at);
            if (at < line.size() && line[at] == close) {
                ++at;
                return true;
            }
            for (;;) {
                // An array's elements are values of the field that holds the array.
                std::string name;
                if (c == '{') {
                    if (!String(line, at, name)) {
                        return false;
                    }
                    SkipSpace(line, at);
                    if (at >= line.size() || line[at] != ':') {
                        return false;
                    }
                    ++at;
                }
                if (!Value(line, at, c == '{' ? std::string_view(name) : key, depth + 1)) {
                    return false;
                }
                SkipSpace(line, at);
                if (at >= line.size()) {
                    return false;
                }
                if (line[at] == close) {
                    ++at;
                    return true;
                }
                if (line[at] != ',') {
                    return false;
                }
                ++at;
                SkipSpace(line, at);
            }
        }
        if (c == '"') {
            std::string text;
            if (!String(line, at, text)) {
                return false;
            }
            if (carries) {
                Text(text, depth);
            }
            return true;
        }
        const size_t start = at;
        while (at < line.size() && (IsWord(line[at]) || std::strchr("+-.", line[at]) != nullptr)) {
            ++at;
        }
        if (at == start) {
            return false;
        }
        // A number or true/false/null; a number in a field that carries codes is read with the
        // field's name before it ("replyStatus: 2").
        if (carries) {
            Text(std::string(key) + ": " + std::string(line.substr(start, at - start)), depth);
        }
        return true;
    }

    std::vector<std::string>& out_;
    int jsonTries_ = 0;
};
}  // namespace

std::string CodeMeaning(CodeKind kind, uint32_t code) {
    if (kind == CodeKind::HResult && (code >> 16) == (0x8000u | kWin32Facility)) {
        return CodeMeaning(CodeKind::Win32, code & 0xFFFFu);
    }
    if (kind == CodeKind::Win32) {
        if (std::string text = SystemText(code); !text.empty()) {
            return text;
        }
    }
    return TableText(kind, code);
}

std::string CodeText(CodeKind kind, uint32_t code) {
    const std::string meaning = CodeMeaning(kind, code);
    return meaning.empty() ? Number(kind, code) : Number(kind, code) + " (" + meaning + ")";
}

std::vector<std::string> CodesInLine(std::string_view line) {
    std::vector<std::string> out;
    LineScanner(out).Text(line.substr(0, std::min(line.size(), kMaxScannedLine)), 0);
    return out;
}

std::string WithCodeTexts(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        out.append(line);
        out.push_back('\n');
        const std::vector<std::string> codes = CodesInLine(line);
        for (size_t i = 0; i < codes.size(); ++i) {
            out.append(i == 0 ? "  codes: " : "; ").append(codes[i]);
        }
        if (!codes.empty()) {
            out.push_back('\n');
        }
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
    return out;
}

bool CodesOption(const std::string& option, bool* annotate) {
    if (option.empty()) {
        *annotate = ::isatty(STDOUT_FILENO) == 1;
        return true;
    }
    if (option == "--codes" || option == "--raw") {
        *annotate = option == "--codes";
        return true;
    }
    return false;
}

}  // namespace zeltool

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
// the module manager's; the messaging results are those of the live-message and web-service
// calls the fetch tool makes.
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
    {CodeKind::MessagingResult, 2051, "the message could not be fetched"},
    {CodeKind::MessagingResult, 3201, "the request parameters were refused"},
    {CodeKind::MessagingResult, 3204, "the request parameters are empty"},
    {CodeKind::MessagingResult, 3301, "no application id"},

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
    {CodeKind::Win32, ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW,
     "The incoming response exceeds an internal WinHTTP size limit."},

    // What the sequencer does with the result of a message web request.
    {CodeKind::WebResult, 0, "done: the request is complete"},
    {CodeKind::WebResult, ERROR_REQ_NOT_ACCEP, "retried after the alert manager's delay"},
    {CodeKind::WebResult, 449, "rescheduled: the service asked to try again later"},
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
                                            ERROR_FILE_TOO_LARGE,
                                            ERROR_NOT_FOUND,
                                            ERROR_FILE_CORRUPT,
                                            ERROR_TIMEOUT,
                                            ERROR_BAD_CONFIGURATION,
                                            ERROR_NOT_ENOUGH_QUOTA,
                                            ERROR_WINHTTP_TIMEOUT,
                                            ERROR_WINHTTP_CANNOT_CONNECT,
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
    auto add = [&](std::string text) {
        if (std::find(out.begin(), out.end(), text) == out.end()) {
            out.push_back(std::move(text));
        }
    };
    auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    auto endsWith = [](std::string_view text, std::string_view tail) {
        if (text.size() < tail.size()) {
            return false;
        }
        for (size_t i = 0; i < tail.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) !=
                tail[i]) {
                return false;
            }
        }
        return true;
    };
    size_t i = 0;
    while (i < line.size()) {
        // Part of a word, a version ("2024.05.3"), a date or a path is no code.
        if (!std::isdigit(static_cast<unsigned char>(line[i])) ||
            (i > 0 && (isWord(line[i - 1]) || std::strchr(".-/\\", line[i - 1]) != nullptr))) {
            ++i;
            continue;
        }
        size_t end = i;
        const bool hex = line.compare(i, 2, "0x") == 0 || line.compare(i, 2, "0X") == 0;
        end += hex ? 2 : 0;
        while (end < line.size() && (hex ? std::isxdigit(static_cast<unsigned char>(line[end]))
                                         : std::isdigit(static_cast<unsigned char>(line[end])))) {
            ++end;
        }
        const std::string_view token = line.substr(i, end - i);
        const std::string_view before = line.substr(0, i);
        const bool whole = end == line.size() ||
                           !(isWord(line[end]) ||
                             ((line[end] == '.' || line[end] == '-') && end + 1 < line.size() &&
                              std::isdigit(static_cast<unsigned char>(line[end + 1]))));
        i = end;
        if (!whole || token.size() > (hex ? 10u : 9u) || (hex && token.size() == 2)) {
            continue;
        }
        const uint32_t code =
            static_cast<uint32_t>(std::strtoul(std::string(token).c_str(), nullptr, 0));
        if (hex) {
            for (CodeKind kind : {CodeKind::HResult, CodeKind::BusStatus}) {
                if (!CodeMeaning(kind, code).empty()) {
                    add(CodeText(kind, code));
                    break;
                }
            }
            continue;
        }
        // "reply status 2", "\"replyStatus\":2"
        std::string_view context = before;
        while (!context.empty() &&
               std::string_view(" :=\"").find(context.back()) != std::string_view::npos) {
            context.remove_suffix(1);
        }
        // Line numbers and process ids are never codes.
        if (endsWith(context, "line number") || endsWith(context, "line") ||
            endsWith(context, "pid") || endsWith(context, "tid")) {
            continue;
        }
        if (endsWith(context, "reply status") || endsWith(context, "replystatus")) {
            if (!TableText(CodeKind::ReplyStatus, code).empty()) {
                add("reply status " + CodeText(CodeKind::ReplyStatus, code));
            }
            continue;
        }
        if (!TableText(CodeKind::WebResult, code).empty() && code >= 400) {
            add(CodeText(CodeKind::WebResult, code));
            continue;
        }
        if (std::find(std::begin(kOperatorWin32Codes), std::end(kOperatorWin32Codes), code) !=
            std::end(kOperatorWin32Codes)) {
            add(CodeText(CodeKind::Win32, code));
        }
    }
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

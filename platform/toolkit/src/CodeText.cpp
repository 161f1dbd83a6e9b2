#include "zeltool/CodeText.h"

#include <cstdio>

#include <windows.h>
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
};

constexpr uint32_t kWin32Facility = 7;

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
    if (kind == CodeKind::Win32 || kind == CodeKind::MessagingResult) {
        return std::to_string(code);
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

}  // namespace

std::string CodeMeaning(CodeKind kind, uint32_t code) {
    if (kind == CodeKind::Win32) {
        return SystemText(code);
    }
    if (kind == CodeKind::HResult && (code >> 16) == (0x8000u | kWin32Facility)) {
        return SystemText(code & 0xFFFFu);
    }
    for (const CodeEntry& entry : kTexts) {
        if (entry.kind == kind && entry.code == code) {
            return entry.text;
        }
    }
    return {};
}

std::string CodeText(CodeKind kind, uint32_t code) {
    const std::string meaning = CodeMeaning(kind, code);
    return meaning.empty() ? Number(kind, code) : Number(kind, code) + " (" + meaning + ")";
}

}  // namespace zeltool

// Runs the HTTP area's header readers on arbitrary text: a response's header section as
// received (split into lines at LF, as the transfer hands them over) with every question the
// query functions ask of it, and a caller's request header block. Bit 0 of the first byte
// chooses; bit 1 how a request block becomes UTF-16 (as in FuzzSupport.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "http/HttpHeaders.h"

using zelfuzz::Check;

namespace {

void FuzzResponse(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        line.push_back(static_cast<char>(data[i]));
        if (data[i] == '\n') {
            lines.push_back(std::move(line));
            line.clear();
        }
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    const win32::http::ResponseHead head = win32::http::ParseResponseHead(lines);
    // No line break survives into a value: one header never smuggles in another.
    Check(head.statusLine.find_first_of("\r\n") == std::string::npos);
    for (const auto& [name, value] : head.headers) {
        Check(name.find_first_of("\r\n") == std::string::npos);
        Check(value.find_first_of("\r\n") == std::string::npos);
        const std::string* found = head.Find(name, 0);
        Check(found != nullptr);
    }
    (void)head.StatusCode();
    (void)head.Version();
    (void)head.StatusText();
    (void)head.Find("x-zelcache", 1);
}

void FuzzRequestBlock(const std::u16string& block) {
    auto parsed = win32::http::ParseHeaderBlock(block);
    if (!parsed.ok()) {
        return;
    }
    for (const auto& [name, value] : parsed.value) {
        Check(!name.empty() && name.find_first_of("\r\n:") == std::string::npos);
        Check(value.find_first_of("\r\n") == std::string::npos);
    }
    win32::http::HeaderList list;
    Check(win32::http::ApplyHeaders(list, parsed.value, 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        FuzzResponse(data + 1, size - 1);
    } else {
        FuzzRequestBlock(zelfuzz::Utf16Of(data + 1, size - 1, (data[0] & 2) != 0));
    }
    return 0;
}

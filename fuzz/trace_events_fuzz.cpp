// Runs the readers of the machine's trace session files on arbitrary content, in a private
// machine with one session started. Bit 0 of the first byte chooses which file the rest
// replaces: 0 the session's event file (records read back by tracelog and the tests), 1 its
// session file (read by every provider that watches the folder). Also parses the rest as a
// provider GUID text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "etw/sessions.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static uint32_t session = 0;
    static std::string folder;
    if (session == 0) {
        zelfuzz::Machine::Get(false);
        const GUID provider{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
        auto started = win32::etw::StartSession(provider, 5, 0);
        Check(started.ok());
        session = started.value;
        auto where = win32::etw::SessionFolder();
        Check(where.ok());
        folder = where.value;
    }
    const std::string base = folder + "/" + std::to_string(session);
    if ((data[0] & 1) == 0) {
        zelfuzz::WriteBytes(base + ".events", data + 1, size - 1);
        auto events = win32::etw::ReadEvents(session);
        if (events.ok()) {
            size_t bytes = 0;
            for (const auto& event : events.value) {
                bytes += event.header.size();
                for (const auto& field : event.fields) {
                    bytes += field.size();
                }
            }
            Check(bytes <= size);
        }
    } else {
        zelfuzz::WriteBytes(base + ".session", data + 1, size - 1);
        (void)win32::etw::ReadSession(session);
        (void)win32::etw::ListSessions();
    }
    GUID guid{};
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (win32::etw::ParseGuidText(text, &guid)) {
        Check(win32::etw::ParseGuidText(win32::etw::GuidText(guid), &guid));
    }
    return 0;
}

// One line of the file log: the timestamp, the level's name and the option fields, each ending
// in "$", then the text and a line end.
#pragma once

#include <string>

#include <windows.h>

namespace ETWLogging {

// Option bits of the file log.
enum LogOption : DWORD {
    OptionDebugOutput = 0x01,
    OptionProcessAndThread = 0x04,
    OptionFileAndLine = 0x08,
    OptionProcessImage = 0x10,
    OptionFunction = 0x20,
};

struct LogLineFields {
    SYSTEMTIME time{};
    DWORD level = 0;
    DWORD options = 0;
    std::u16string processImage;  // empty when the log is named after a module
    DWORD processId = 0;
    DWORD threadId = 0;
    const char16_t* file = nullptr;
    int line = 0;
    const char16_t* function = nullptr;
    const char16_t* text = nullptr;
};

// 87 for an empty text or a level without a name; else 0 with the line in `out`.
DWORD FormatLogLine(const LogLineFields& fields, std::u16string& out);

}  // namespace ETWLogging

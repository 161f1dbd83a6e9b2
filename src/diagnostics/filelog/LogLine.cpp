/*
 * Builds one text line of the file log from LogLineFields. The line holds a 12-hour timestamp and
 * the level's name, then each option field picked by the option bits, each closed by "$", then the
 * caller's text with a line end. The image, file and function fields are cut and right-aligned to
 * fixed widths so the columns of successive lines line up.
 */
#include "diagnostics/filelog/LogLine.h"

#include "diagnostics/LoggerInterfaces.h"
#include "foundation/text/WideFormat.h"

namespace ETWLogging {
namespace {

// Column widths for the image name, the file name and the function name; a longer value keeps only
// its first characters.
constexpr size_t kImageWidth = 15;
constexpr size_t kFileWidth = 20;
constexpr size_t kFunctionWidth = 40;

// The text cut to its first `width` characters, then padded with blanks on the left.
std::u16string RightAligned(std::u16string_view text, size_t width) {
    // Cutting first keeps width - text.size() from going below zero: "main.cpp" at width 20 gets
    // 12 blanks, while a 25-character name keeps its first 20 and gets none.
    text = text.substr(0, width);
    std::u16string out(width - text.size(), u' ');
    out.append(text);
    return out;
}

// Both backslash and slash count as separators, so "src\a/b.cpp" gives "b.cpp"; a path without a
// separator is returned whole.
std::u16string_view AfterLastSeparator(std::u16string_view path) {
    const size_t separator = path.find_last_of(u"\\/");
    return separator == std::u16string_view::npos ? path : path.substr(separator + 1);
}

bool IsEmpty(const char16_t* text) {
    return text == nullptr || text[0] == u'\0';
}

}  // namespace

DWORD FormatLogLine(const LogLineFields& f, std::u16string& out) {
    const char16_t* levelName = LevelName(f.level);
    // The check runs before anything is written, so out keeps its old content when 87 is returned.
    if (IsEmpty(f.text) || levelName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const WORD hour = f.time.wHour;
    // 12-hour clock: hour 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM.
    const WORD hour12 = static_cast<WORD>(hour % 12 == 0 ? 12 : hour % 12);
    const std::u16string stamp = Ambertide::text::Format(
        u"%02hu/%02hu/%hu %02hu:%02hu:%02hu %s$", f.time.wMonth, f.time.wDay, f.time.wYear, hour12,
        f.time.wMinute, f.time.wSecond, hour < 12 ? u"AM" : u"PM");
    out = Ambertide::text::Format(u"%s -- (%s)$", stamp, levelName);
    // The blank for a selected option is added even when its value is empty, so the field is then
    // left out and only the blank remains.
    if (f.options & OptionProcessImage) {
        out += u' ';
        if (!f.processImage.empty()) {
            out += Ambertide::text::Format(u"[%s]$", RightAligned(f.processImage, kImageWidth));
        }
    }
    if (f.options & OptionProcessAndThread) {
        out += u' ';
        out += Ambertide::text::Format(u"[PID:%5lu TID:%5lu]$", f.processId, f.threadId);
    }
    if (f.options & OptionFileAndLine) {
        out += u' ';
        if (!IsEmpty(f.file)) {
            out += Ambertide::text::Format(
                u"[%s:%5d]$", RightAligned(AfterLastSeparator(f.file), kFileWidth), f.line);
        }
    }
    if (f.options & OptionFunction) {
        out += u' ';
        if (!IsEmpty(f.function)) {
            out += Ambertide::text::Format(u"[%s()]$", RightAligned(f.function, kFunctionWidth));
        }
    }
    out += u' ';
    out += f.text;
    // A text that already ends in "\n" gets no extra line end. out is never empty here because the
    // stamp was written first.
    if (out.back() != u'\n') {
        out += u"\r\n";
    }
    return ERROR_SUCCESS;
}

}  // namespace ETWLogging

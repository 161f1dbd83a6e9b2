/*
 * Maps a small table of performance index numbers to English and German names and back. The German
 * column is used whenever the UI language's primary language is German, checked afresh on each
 * lookup; otherwise the English one is. LocalName looks up by index and LocalIndex by name with
 * ASCII-only case folding. EnglishCounterText always emits the English column as a registry-style
 * multi-string.
 */
#include "pdh/PerfNames.h"

#include <iterator>

#include "nls/Language.h"
#include "winnls.h"

namespace win32::pdh {
namespace {

struct PerfName {
    DWORD index;
    const char16_t* english;
    const char16_t* german;
};

// The objects and counters the layer measures, and the neighbours of their objects that a
// counter list of any Windows machine holds.
constexpr PerfName kNames[] = {
    {.index = 2, .english = u"System", .german = u"System"},
    {.index = 4, .english = u"Memory", .german = u"Arbeitsspeicher"},
    {.index = kIndexProcessorTime, .english = u"% Processor Time", .german = u"Prozessorzeit (%)"},
    {.index = kIndexWorkingSet, .english = u"Working Set", .german = u"Arbeitsseiten"},
    {.index = kIndexProcess, .english = u"Process", .german = u"Prozess"},
    {.index = kIndexProcessor, .english = u"Processor", .german = u"Prozessor"},
};

bool German() {
    return PRIMARYLANGID(nls::UiLanguage()) == LANG_GERMAN;
}

char16_t Lower(char16_t c) {
    // Only ASCII letters fold, so a German name with umlauts must match those characters exactly.
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::u16string EnglishCounterText() {
    std::u16string text;
    // Windows' list starts with the pair (1, highest index).
    text += u"1";
    text.push_back(0);
    text += u"1847";
    text.push_back(0);
    for (const PerfName& name : kNames) {
        // Digits are ASCII, so each byte widens directly to one UTF-16 unit; the entry for index 2
        // adds "2", NUL, "System", NUL.
        const std::string index = std::to_string(name.index);
        text.append(index.begin(), index.end());
        text.push_back(0);
        text += name.english;
        text.push_back(0);
    }
    // The extra NUL after the last pair ends the multi-string.
    text.push_back(0);
    return text;
}

std::optional<std::u16string> LocalName(DWORD index) {
    const bool german = German();
    for (const PerfName& name : kNames) {
        if (name.index == index) {
            return std::u16string(german ? name.german : name.english);
        }
    }
    return std::nullopt;
}

std::optional<DWORD> LocalIndex(std::u16string_view wanted) {
    const bool german = German();
    for (const PerfName& name : kNames) {
        // Only the active language's column is searched: under a German UI, "process" matches
        // nothing while "prozess" yields the process index.
        if (EqualNoCase(wanted, german ? name.german : name.english)) {
            return name.index;
        }
    }
    return std::nullopt;
}

}  // namespace win32::pdh

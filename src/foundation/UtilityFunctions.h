// Utility functions the messaging code and the modules share: case and white space, text search
// and replacement, a file lister, the internet connectivity test and a UUID maker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// Every byte lower-cased by the classic locale.
std::string ToLowerA(const std::string& text);
// Work that text searches and replacements may spend, counted as they go, in two measures with a
// limit each. Search units: a unit is about what the searcher spends on a byte it reads with its
// table (the slowest way it reads text); a byte it passes with memchr counts 1/64 of one, a
// memchr call 8, an occurrence replaced 8, and a search text's table one per byte. Bytes
// written: every byte a replacement puts into its result, counted before it is written, so the
// count is what was written and never passes its limit.
class TextWork {
public:
    explicit TextWork(size_t limit = SIZE_MAX, size_t writeLimit = SIZE_MAX)
        : limit_(limit), writeLimit_(writeLimit) {}
    // Counts units; false once the total has passed the limit.
    bool Spend(size_t units) {
        spent_ = units > SIZE_MAX - spent_ ? SIZE_MAX : spent_ + units;
        return spent_ <= limit_;
    }
    // Counts bytes about to be written; false, counting none, when they would pass the write
    // limit (the write limit is then Reached).
    bool Write(size_t bytes) {
        if (bytes > writeLimit_ - written_) {
            writeRefused_ = true;
            return false;
        }
        written_ += bytes;
        return true;
    }
    // What may still be spent.
    size_t Left() const { return spent_ >= limit_ ? 0 : limit_ - spent_; }
    bool Exhausted() const { return spent_ > limit_; }
    bool WriteLimitReached() const { return writeRefused_; }
    size_t Spent() const { return spent_; }
    size_t Written() const { return written_; }

private:
    size_t limit_;
    size_t writeLimit_;
    size_t spent_ = 0;
    size_t written_ = 0;
    bool writeRefused_ = false;
};

// The occurrences of one pattern in texts, found left to right by the Knuth-Morris-Pratt method:
// every byte of the text is read once (and the pattern's table made once, in time linear in
// the pattern), so a text full of near-matches costs no more than any other. A search from
// 0 and then from after each occurrence yields non-overlapping occurrences.
class TextSearcher {
public:
    explicit TextSearcher(std::string pattern);
    // The first occurrence that starts at or after from; npos when there is none, for an empty
    // pattern, or when the search would spend more than work has left (work is then
    // Exhausted). What it spends is counted in work, when given.
    size_t Find(std::string_view text, size_t from, TextWork* work = nullptr) const;

private:
    std::string pattern_;
    std::vector<size_t> fallback_;
};

enum class ReplaceOutcome { Done, PastMaxSize, PastWorkLimit, PastWriteLimit };
// Replaces every occurrence, searching on after each inserted replacement (so a replacement
// that holds the search text is not replaced again); an empty search text changes nothing.
// Builds the new text in one pass, searching with a TextSearcher: time and memory grow with the
// text's length, however the text is made.
void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
// ReplaceAll that gives up once the result would be longer than maxSize bytes (PastMaxSize), once
// it would spend more search units than work has left (PastWorkLimit; work is then Exhausted), or
// once it would write more bytes than work's write limit lets (PastWriteLimit), leaving the text
// unchanged. A text without an occurrence (or an empty search text) is kept, nothing is written,
// and the outcome says whether it is within maxSize. The result is built in scratch, when given,
// and swapped into text, so scratch then holds the former text's memory: a caller that replaces
// many times in one text passes the same scratch each time, and the steps reuse two buffers
// instead of copying the text into fresh pages every time.
ReplaceOutcome ReplaceAllWithin(std::string& text, const std::string& search,
                                const std::string& replacement, size_t maxSize,
                                TextWork* work = nullptr, std::string* scratch = nullptr);
// Appends folder + "\" + name for every entry of the folder the pattern matches ("." and ".."
// included when the pattern matches them). Always 0.
int GetFiles(const std::u16string& folder, const std::u16string& pattern,
             std::vector<std::u16string>& files);
// 1 connected to the internet, 0 not, -1 when the question could not be asked (COM refused on
// this thread, the class or its answer failed). A thread already in the multithreaded apartment
// asks from there.
int IsConnectedToInternet();
// A new UUID as lower-case text in the 8-4-4-4-12 form; empty when UuidCreate answers 1739.
std::string CreateUUIDString();
// The text before the first occurrence of the separator, or the whole text.
std::u16string SubstringBefore(const std::u16string& text, const std::u16string& separator);
// Removes, from both ends, what the classic locale classes as space or blank.
std::u16string& TrimWhitespace(std::u16string& text);
void ToLowerInPlace(std::u16string& text);

// Where IsConnectedToInternet gets its answer. The default asks the Network List Manager class,
// with COM initialised on the calling thread for the question only; tests replace it.
// Passing an empty function restores the default. Returns the previous probe.
using ConnectivityProbe = std::function<int()>;
ConnectivityProbe SetConnectivityProbe(ConnectivityProbe probe);

}  // namespace helper

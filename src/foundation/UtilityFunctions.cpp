#include "foundation/UtilityFunctions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <locale>
#include <mutex>

#include <netlistmgr.h>
#include <objbase.h>
#include <rpcdce.h>
#include <windows.h>

#include "foundation/com/UniqueHandle.h"

namespace helper {
namespace {

std::mutex g_probeLock;
ConnectivityProbe& Probe() {
    static ConnectivityProbe probe;
    return probe;
}

bool IsSpaceOrBlank(char16_t c) {
    // The classic locale's space and blank classes: space, tab, line feed, vertical tab, form
    // feed, carriage return.
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The longest a replacement can make the text: every place the search text could occur
// (non-overlapping) replaced, saturated at SIZE_MAX.
size_t LongestResult(size_t textSize, size_t searchSize, size_t replacementSize) {
    if (replacementSize <= searchSize) {
        return textSize;
    }
    const size_t places = textSize / searchSize;
    const size_t growth = replacementSize - searchSize;
    return places > (SIZE_MAX - textSize) / growth ? SIZE_MAX : textSize + places * growth;
}

// The Network List Manager's answer, with COM initialised on this thread for the question only.
// A thread already in the multithreaded apartment asks from there and keeps its COM as it was.
int AskNetworkListManager() {
    const HRESULT initialised = CoInitialize(nullptr);
    if (FAILED(initialised) && initialised != RPC_E_CHANGED_MODE) {
        return -1;
    }
    int answer = -1;
    INetworkListManager* manager = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                   IID_INetworkListManager, reinterpret_cast<void**>(&manager))) &&
        manager != nullptr) {
        VARIANT_BOOL connected = VARIANT_FALSE;
        if (SUCCEEDED(manager->get_IsConnectedToInternet(&connected))) {
            answer = connected == VARIANT_TRUE ? 1 : 0;
        }
        manager->Release();
    }
    if (SUCCEEDED(initialised)) {
        CoUninitialize();
    }
    return answer;
}

}  // namespace

std::string ToLowerA(const std::string& text) {
    std::string out = text;
    const std::locale& classic = std::locale::classic();
    for (char& c : out) {
        c = std::tolower(c, classic);
    }
    return out;
}

void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    ReplaceAllWithin(text, search, replacement, std::string::npos);
}

ReplaceOutcome ReplaceAllWithin(std::string& text, const std::string& search,
                                const std::string& replacement, size_t maxSize, TextWork* work,
                                std::string* scratch) {
    const ReplaceOutcome unchanged =
        text.size() <= maxSize ? ReplaceOutcome::Done : ReplaceOutcome::PastMaxSize;
    // A search text longer than the text cannot occur: its table is not even made.
    if (search.empty() || search.size() > text.size()) {
        return unchanged;
    }
    if (work != nullptr && !work->Spend(search.size())) {
        return ReplaceOutcome::PastWorkLimit;
    }
    const TextSearcher searcher(search);
    size_t found = searcher.Find(text, 0, work);
    if (found == std::string::npos) {
        return work != nullptr && work->Exhausted() ? ReplaceOutcome::PastWorkLimit : unchanged;
    }
    // The new text is built in one pass: the occurrences are those of the original text, each
    // search starting after the previous occurrence, which is where an in-place replacement
    // would go on after its inserted text. Its memory is reserved once, for the longest result
    // the limit lets through (a text that grows by doubling would be copied again at every
    // step); a text without a limit reserves at most twice its length and grows from there. A
    // scratch that held an earlier text usually has the room already, and its pages are
    // touched.
    std::string local;
    std::string& out = scratch != nullptr ? *scratch : local;
    out.clear();
    const size_t longest = LongestResult(text.size(), search.size(), replacement.size());
    const size_t room = maxSize != std::string::npos
                            ? maxSize
                            : text.size() + std::max(text.size(), replacement.size());
    out.reserve(std::min(longest, room));
    // Appends the bytes kept before an occurrence (spending its units), or after the last, and
    // what replaces it, counting what it writes: every byte of the result is written once.
    const auto append = [&](size_t from, size_t kept, const std::string& inserted, size_t units) {
        if (kept > maxSize - out.size() || inserted.size() > maxSize - out.size() - kept) {
            return ReplaceOutcome::PastMaxSize;
        }
        if (work != nullptr && !work->Spend(units)) {
            return ReplaceOutcome::PastWorkLimit;
        }
        if (work != nullptr && !work->Write(kept + inserted.size())) {
            return ReplaceOutcome::PastWriteLimit;
        }
        out.append(text, from, kept).append(inserted);
        return ReplaceOutcome::Done;
    };
    size_t from = 0;
    for (; found != std::string::npos; found = searcher.Find(text, from, work)) {
        if (const ReplaceOutcome appended = append(from, found - from, replacement, 8);
            appended != ReplaceOutcome::Done) {
            return appended;
        }
        from = found + search.size();
    }
    if (work != nullptr && work->Exhausted()) {
        return ReplaceOutcome::PastWorkLimit;
    }
    static const std::string nothing;
    if (const ReplaceOutcome appended = append(from, text.size() - from, nothing, 0);
        appended != ReplaceOutcome::Done) {
        return appended;
    }
    text.swap(out);
    return ReplaceOutcome::Done;
}

TextSearcher::TextSearcher(std::string pattern) : pattern_(std::move(pattern)) {
    // fallback_[k]: the longest proper prefix of the pattern's first k + 1 bytes that is also
    // their suffix (the Knuth-Morris-Pratt table).
    fallback_.assign(pattern_.size(), 0);
    size_t border = 0;
    for (size_t k = 1; k < pattern_.size(); ++k) {
        while (border > 0 && pattern_[k] != pattern_[border]) {
            border = fallback_[border - 1];
        }
        if (pattern_[k] == pattern_[border]) {
            ++border;
        }
        fallback_[k] = border;
    }
}

size_t TextSearcher::Find(std::string_view text, size_t from, TextWork* work) const {
    const size_t length = pattern_.size();
    const size_t size = text.size();
    if (length == 0 || from > size || size - from < length) {
        return std::string::npos;
    }
    const char* const bytes = text.data();
    const char* const pattern = pattern_.data();
    const size_t* const fallback = fallback_.data();
    // cost: the units spent here (see TextWork), settled into work on the way out.
    const size_t allowance = work != nullptr ? work->Left() : SIZE_MAX;
    size_t cost = 0;
    const auto settle = [&](size_t result) {
        if (work != nullptr) {
            work->Spend(cost);
        }
        return result;
    };
    size_t i = from;
    for (;;) {
        size_t start = i;
        if (i == size) {
            return settle(std::string::npos);
        }
        if (bytes[i] == pattern[0]) {
            // The pattern may start right here: the table reads this byte.
            if (++cost > allowance) {
                return settle(std::string::npos);
            }
        } else {
            // Nothing matched: memchr finds the next place the pattern can start, among the
            // places that leave room for the whole pattern.
            if (size - i < length) {
                return settle(std::string::npos);
            }
            const size_t span = size - i - length + 1;
            const void* hit = std::memchr(bytes + i, pattern[0], span);
            if (hit == nullptr) {
                cost += 8 + span / 64;
                return settle(std::string::npos);
            }
            start = static_cast<size_t>(static_cast<const char*>(hit) - bytes);
            cost += 8 + (start - i) / 64;
            if (cost > allowance) {
                return settle(std::string::npos);
            }
        }
        if (length == 1) {
            return settle(start);
        }
        // matched: how many of the pattern's bytes end at the byte before i. The table reads
        // the text once, a unit a byte: a mismatch shortens matched by the table instead of
        // going back in the text. It reads until nothing is matched and the byte does not
        // start the pattern (memchr goes on after it), an occurrence ends, or the work left is
        // spent; the bound is taken once, so the loop itself only matches.
        size_t matched = 1;
        i = start + 1;
        const size_t left = allowance - cost;
        const size_t stop = size - i > left ? i + left : size;
        const size_t first = i;
        for (; i < stop; ++i) {
            const char byte = bytes[i];
            while (matched > 0 && byte != pattern[matched]) {
                matched = fallback[matched - 1];
            }
            if (byte != pattern[matched]) {
                break;
            }
            if (++matched == length) {
                cost += i + 1 - first;
                return settle(i + 1 - length);
            }
        }
        if (i == stop) {
            // The text's end, or the work left spent: one unit more marks work Exhausted.
            cost += stop - first + (stop < size ? 1 : 0);
            return settle(std::string::npos);
        }
        ++i;
        cost += i - first;
    }
}

int GetFiles(const std::u16string& folder, const std::u16string& pattern,
             std::vector<std::u16string>& files) {
    const std::u16string query = folder + u"\\" + pattern;
    WIN32_FIND_DATAW data;
    Ambertide::UniqueFindHandle search(FindFirstFileW(query.c_str(), &data));
    if (!search) {
        return 0;
    }
    do {
        files.push_back(folder + u"\\" + data.cFileName);
    } while (FindNextFileW(search.Get(), &data));
    return 0;
}

int IsConnectedToInternet() {
    ConnectivityProbe probe;
    {
        std::lock_guard<std::mutex> guard(g_probeLock);
        probe = Probe();
    }
    try {
        return probe ? probe() : AskNetworkListManager();
    } catch (...) {
        return -1;
    }
}

ConnectivityProbe SetConnectivityProbe(ConnectivityProbe probe) {
    std::lock_guard<std::mutex> guard(g_probeLock);
    ConnectivityProbe previous = std::move(Probe());
    Probe() = std::move(probe);
    return previous;
}

std::string CreateUUIDString() {
    UUID uuid{};
    // 1739 is the answer the system treats as "no usable UUID" (the layer's name for it is
    // RPC_S_UUID_NO_ADDRESS); a UUID unique to this machine only (1824) is still formatted.
    if (UuidCreate(&uuid) == RPC_S_UUID_NO_ADDRESS) {
        return {};
    }
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&uuid, &text) != RPC_S_OK || text == nullptr) {
        return {};
    }
    std::string out(reinterpret_cast<const char*>(text));
    RpcStringFreeA(&text);
    return out;
}

std::u16string SubstringBefore(const std::u16string& text, const std::u16string& separator) {
    const size_t pos = text.find(separator);
    return pos == std::u16string::npos ? text : text.substr(0, pos);
}

std::u16string& TrimWhitespace(std::u16string& text) {
    size_t begin = 0;
    while (begin < text.size() && IsSpaceOrBlank(text[begin])) {
        ++begin;
    }
    size_t end = text.size();
    while (end > begin && IsSpaceOrBlank(text[end - 1])) {
        --end;
    }
    text = text.substr(begin, end - begin);
    return text;
}

void ToLowerInPlace(std::u16string& text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c + (u'a' - u'A'));
        }
    }
}

}  // namespace helper

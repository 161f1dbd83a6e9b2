#include "foundation/UtilityFunctions.h"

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

// The Network List Manager's answer, with COM initialised on this thread for the question only.
int AskNetworkListManager() {
    if (FAILED(CoInitialize(nullptr))) {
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
    CoUninitialize();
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

bool ReplaceAllWithin(std::string& text, const std::string& search, const std::string& replacement,
                      size_t maxSize) {
    size_t found = search.empty() ? std::string::npos : text.find(search);
    if (found == std::string::npos) {
        return text.size() <= maxSize;
    }
    // The new text is built in one pass: the occurrences are those of the original text, each
    // search starting after the previous occurrence, which is where an in-place replacement
    // would go on after its inserted text.
    std::string out;
    size_t from = 0;
    for (; found != std::string::npos; found = text.find(search, from)) {
        const size_t kept = found - from;
        if (kept > maxSize - out.size() || replacement.size() > maxSize - out.size() - kept) {
            return false;
        }
        out.append(text, from, kept).append(replacement);
        from = found + search.size();
    }
    if (text.size() - from > maxSize - out.size()) {
        return false;
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
    return true;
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

// Test helper: a request URL taken apart the way a web server reads it, so tests compare the
// route and the decoded parameters (as a multiset) rather than one order of them.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "foundation/HelperFunctions.h"

namespace webservicetest {

struct UrlQuery {
    std::string path;                                               // up to the first '?'
    std::multiset<std::pair<std::string, std::string>> parameters;  // decoded; empty ones skipped
};

inline int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes "%XX" escapes; a '%' without two hex digits stays as it is.
inline std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline UrlQuery ParseUrlQuery(const std::string& target) {
    UrlQuery result;
    const size_t question = target.find('?');
    result.path = target.substr(0, question);
    if (question == std::string::npos) {
        return result;
    }
    const std::string query = target.substr(question + 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const size_t equals = piece.find('=');
            result.parameters.emplace(PercentDecode(piece.substr(0, equals)),
                                      equals == std::string::npos
                                          ? std::string()
                                          : PercentDecode(piece.substr(equals + 1)));
        }
        start = end + 1;
    }
    return result;
}

inline UrlQuery ParseUrlQuery(const std::u16string& target) {
    return ParseUrlQuery(helper::ToUTF8(target));
}

}  // namespace webservicetest

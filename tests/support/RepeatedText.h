// Test data of a given size: a text made of copies of another.
#pragma once

#include <cstddef>
#include <string>

namespace zeltest {

inline std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

}  // namespace zeltest

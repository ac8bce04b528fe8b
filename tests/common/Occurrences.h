#pragma once
// How often a text (a trace, a log, a reply) holds a piece, overlapping ones counted.
#include <cstddef>
#include <string>

inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

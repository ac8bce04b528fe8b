#pragma once
// What the agents leave in their exchange folder, as their tests look at it.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// The names of the files in dir, sorted; none when it cannot be read.
inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The first entry of a JPEG's first luminance quantisation table (it follows the quality it was
// written with); -1 when the data has none before its scan.
inline int FirstLuminanceQuantiser(const std::string& jpeg) {
    auto at = [&jpeg](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
    std::size_t i = 2;
    while (i + 6 < jpeg.size() && at(i) == 0xFF) {
        const unsigned marker = at(i + 1);
        const std::size_t length = (at(i + 2) << 8) | at(i + 3);
        if (marker == 0xDB && (at(i + 4) & 0x0F) == 0)
            return (at(i + 4) >> 4) == 0 ? at(i + 5) : ((at(i + 5) << 8) | at(i + 6));
        if (marker == 0xDA)
            break;
        i += 2 + length;
    }
    return -1;
}

/*
 * Holds the list of registered modes and the option helpers that modes share. Each mode's static
 * TSimModeRegistration appends to the list during static initialisation, and SimModes hands out a
 * copy sorted by name.
 */
#include "SimMode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

std::vector<TSimModeInfo>& registry() {
    // A function-local static is built on first use, so registrations from other files work
    // whatever order static objects are initialised in.
    static std::vector<TSimModeInfo> modes;
    return modes;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// The default accepts only an empty argument list and names the first argument as unknown.
bool TSimMode::Configure(const std::vector<std::string>& args, std::string& error) {
    if (args.empty())
        return true;
    error = "unknown option " + args.front();
    return false;
}

TSimModeRegistration::TSimModeRegistration(const char* name, const char* summary,
                                           std::unique_ptr<TSimMode> (*make)()) {
    registry().push_back({name, summary, make});
}

std::vector<TSimModeInfo> SimModes() {
    std::vector<TSimModeInfo> modes;
    for (const auto& m : registry())
        modes.push_back({m.name, m.summary, m.make});
    std::sort(modes.begin(), modes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return modes;
}

bool ParseNumber(const std::string& text, long long& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // errno catches overflow, and *end must be the terminator, so 12x is refused.
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

bool DecodeEscapes(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            // Both hex digits are required: \x1F gives 1*16+15 = 31, while \x1, or a lone
            // backslash at the end, fails.
            int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

#include "TraceExcerpt.h"

#include <cstdio>

namespace {

// The character set of a magnetic track 2, sentinels and separators included.
bool trackChar(char c) { return c >= '0' && c <= '?'; }

bool digit(char c) { return c >= '0' && c <= '9'; }

void appendEscaped(std::string& out, char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
    case '\\': out += "\\\\"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
    }
    if (c < 32 || c > 126) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
        return;
    }
    out += ch;
}

// A masked run: its length without sentinels, and the ticket's characters where the run is framed
// like a value code.
std::string runMark(std::string_view run, bool mayGoOn) {
    std::string_view data = run;
    const bool started = !data.empty() && data.front() == ';';
    if (started)
        data.remove_prefix(1);
    const bool ended = !data.empty() && data.back() == '?';
    if (ended)
        data.remove_suffix(1);
    std::string out = "<track of " + std::to_string(data.size()) + " characters";
    if (data.size() >= 12 && (started || data.substr(0, 6) == "111101"))
        out += ", ticket " + std::string(data.substr(6, 6));
    if (mayGoOn && !ended)
        out += ", unfinished";
    return out + ">";
}

std::string excerpt(std::string_view text, std::size_t from, bool mayGoOn, std::size_t limit) {
    if (from > text.size())
        from = text.size();
    // A run that began before From is judged whole.
    std::size_t p = from;
    while (p > 0 && p < text.size() && trackChar(text[p]) && trackChar(text[p - 1]))
        --p;

    std::string out;
    while (p < text.size() && out.size() < limit) {
        if (!trackChar(text[p])) {
            if (p >= from)
                appendEscaped(out, text[p]);
            ++p;
            continue;
        }
        std::size_t end = p;
        std::size_t digits = 0;
        for (; end < text.size() && trackChar(text[end]); ++end)
            digits += digit(text[end]) ? 1 : 0;
        const bool open = mayGoOn && end == text.size();
        if (digits >= TrackRunDigits || (open && digits >= OpenTrackRunDigits))
            out += runMark(text.substr(p, end - p), open);
        else
            out.append(text.substr(p < from ? from : p, end - (p < from ? from : p)));
        p = end;
    }
    if (p < text.size())
        out += "... (" + std::to_string(text.size() - from) + " bytes)";
    return out;
}

}  // namespace

std::string TraceExcerpt(std::string_view Text, std::size_t Limit) { return excerpt(Text, 0, false, Limit); }

std::string TraceExcerptOfNew(std::string_view Buffer, std::size_t From, std::size_t Limit) {
    return excerpt(Buffer, From, true, Limit);
}

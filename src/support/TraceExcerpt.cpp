#include "support/TraceExcerpt.h"

#include "support/IntText.h"
#include "support/TovyTicket.h"

#include <algorithm>
#include <cstdio>

namespace {

// How far before From a run that goes on into the new input is looked for. A track 1 is shorter
// than this; a longer run of track characters is judged on this much of it.
constexpr std::size_t LookBack = 512;
// The longest track 1, sentinels included.
constexpr std::size_t Track1Length = 79;
// Digits of a group after which a blank or dash goes on with the same number.
constexpr std::size_t GroupDigits = 3;
// Characters of a value code between its sentinels.
constexpr std::size_t ValueCodeLength = 37;

// The character set of a magnetic track 2, sentinels and separators included.
bool trackChar(char c) {
    return c >= '0' && c <= '?';
}

bool upper(char c) {
    return c >= 'A' && c <= 'Z';
}

// The character set of a magnetic track 1, less its start sentinel and field separator.
bool track1Char(char c) {
    return c >= ' ' && c <= '_' && c != '%' && c != '^';
}

std::string escaped(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
    case '\\':
        return "\\\\";
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    case '\0':
        return "\\0";
    default:
        break;
    }
    if (c < 32 || c > 126) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        return hex;
    }
    return std::string(1, ch);
}

std::string lengthMark(std::size_t length, const std::string& ticket, bool unfinished) {
    std::string out = "<track of " + std::to_string(length) + " characters";
    if (!ticket.empty())
        out += ", ticket " + ticket;
    if (unfinished)
        out += ", unfinished";
    return out + ">";
}

// A masked run of track characters: its length without sentinels, and the ticket's characters when it
// is a value code that verifies under the device key.
std::string runMark(std::string_view run, bool open, const std::string& key) {
    std::string_view data = run;
    if (!data.empty() && data.front() == ';')
        data.remove_prefix(1);
    const bool ended = !data.empty() && data.back() == '?';
    if (ended)
        data.remove_suffix(1);
    std::string ticket;
    if (!key.empty() && data.size() == ValueCodeLength && Track2Verifies(std::string(data), key))
        ticket = std::string(data.substr(6, 6));
    return lengthMark(data.size(), ticket, open && !ended);
}

// Where a track 1 ends whose first field separator is at Caret: after the name up to the second "^"
// and the rest up to "?", within Limit.
std::size_t track1Tail(std::string_view t, std::size_t caret, std::size_t limit) {
    limit = std::min(t.size(), limit);
    std::size_t i = caret + 1;
    while (i < limit && t[i] != '^' && t[i] >= ' ' && t[i] <= '~')
        ++i;
    if (i < limit && t[i] == '^') {
        ++i;
        while (i < limit && track1Char(t[i]))
            if (t[i++] == '?')
                break;
    }
    return std::max(i, caret + 1);
}

// Where a track 1 that starts at P ends, or npos when none starts there: "%" and a format letter
// (either may be missing), the card number (blanks may part its digits; without "%" at least
// TrackRunDigits digits), "^", then the name and the rest, all within the length of a track 1.
std::size_t track1End(std::string_view t, std::size_t p) {
    const std::size_t limit = std::min(t.size(), p + Track1Length);
    std::size_t i = p;
    const bool sentinel = i < limit && t[i] == '%';
    if (sentinel)
        ++i;
    if (i < limit && upper(t[i]))
        ++i;
    std::size_t digits = 0;
    while (i < limit && (IsAsciiDigit(t[i]) || (t[i] == ' ' && digits > 0))) {
        digits += IsAsciiDigit(t[i]) ? 1 : 0;
        ++i;
    }
    if (digits == 0 || (!sentinel && digits < TrackRunDigits) || i >= limit || t[i] != '^')
        return std::string_view::npos;
    return track1Tail(t, i, limit);
}

// Where the run of track characters that starts at P ends, and how many digits it holds. A blank or
// dash after a group of GroupDigits or more digits goes on with the run when a digit follows it, or
// when it ends input that may go on.
std::size_t runEnd(std::string_view t, std::size_t p, bool mayGoOn, std::size_t& digits) {
    std::size_t i = p, group = 0;
    digits = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (trackChar(c)) {
            group = IsAsciiDigit(c) ? group + 1 : 0;
            digits += IsAsciiDigit(c) ? 1 : 0;
            ++i;
            continue;
        }
        const bool apart = (c == ' ' || c == '-') && group >= GroupDigits;
        if (apart && ((i + 1 < t.size() && IsAsciiDigit(t[i + 1])) || (i + 1 == t.size() && mayGoOn))) {
            group = 0;
            ++i;
            continue;
        }
        break;
    }
    return i;
}

std::string excerpt(std::string_view text, std::size_t from, bool mayGoOn, std::size_t limit,
                    const std::string& key) {
    from = std::min(from, text.size());
    std::size_t p = from > LookBack ? from - LookBack : 0;
    std::string out;
    bool cut = false;
    while (p < text.size() && !cut) {
        std::size_t end;
        std::string piece;
        bool divisible = false; // shown text that may be cut anywhere
        const std::size_t track1 = track1End(text, p);
        if (track1 != std::string_view::npos) {
            end = track1;
            const bool started = text[p] == '%';
            const bool ended = text[end - 1] == '?';
            const bool open = mayGoOn && end == text.size() && !ended;
            piece = lengthMark(end - p - (started ? 1 : 0) - (ended ? 1 : 0), std::string(), open);
        } else if (trackChar(text[p])) {
            std::size_t digits = 0;
            end = runEnd(text, p, mayGoOn, digits);
            const bool open = mayGoOn && end == text.size();
            if (digits >= TrackRunDigits || (open && digits >= OpenTrackRunDigits)) {
                // A card number followed by a track 1's field separator takes the name with it.
                if (end < text.size() && text[end] == '^' && digits >= TrackRunDigits)
                    end = track1Tail(text, end, end + Track1Length);
                piece = runMark(text.substr(p, end - p), mayGoOn && end == text.size(), key);
            } else {
                const std::size_t shownFrom = std::max(p, from);
                // One more than fits is enough to know that the text is cut.
                const std::size_t room = limit - std::min(limit, out.size());
                piece = std::string(text.substr(shownFrom, std::min(end - shownFrom, room + 1)));
                divisible = true;
            }
        } else {
            end = p + 1;
            piece = escaped(text[p]);
        }
        if (end > from) {
            // A run that began before From is judged whole, and shown whole when masked.
            const std::size_t room = limit - out.size();
            if (piece.size() > room) {
                if (divisible)
                    out.append(piece, 0, room);
                cut = true;
            } else {
                out += piece;
            }
        }
        p = end;
    }
    if (cut)
        out += "... (" + std::to_string(text.size() - from) + " bytes)";
    return out;
}

} // namespace

std::string TraceExcerpt(std::string_view Text, std::size_t Limit) {
    return excerpt(Text, 0, false, Limit, std::string());
}

std::string TraceExcerpt(std::string_view Text, const std::string& DeviceKey, std::size_t Limit) {
    return excerpt(Text, 0, false, Limit, DeviceKey);
}

std::string TraceExcerptOfNew(std::string_view Buffer, std::size_t From, std::size_t Limit) {
    return excerpt(Buffer, From, true, Limit, std::string());
}

std::string TraceExcerptOfNew(std::string_view Buffer, std::size_t From, const std::string& DeviceKey,
                              std::size_t Limit) {
    return excerpt(Buffer, From, true, Limit, DeviceKey);
}

/*
 * Parses the markdown protocol page into Session records, and matches the bytes a host receives
 * against the replies those records expect. Sessions walks the page line by line. It tracks the
 * last heading and whether the current line is inside a session block or inside some other fenced
 * block. Inside a session, "@ " lines go to header, which fills the Session's setup fields, and
 * every other non-blank line becomes a Step. Expected reply text is split by pieces into unescaped
 * literals and {barcode…} or {jpeg} placeholders. Matches and FixedLength then work on those
 * pieces, with a map owned by the caller that binds barcode names across one session's steps. A
 * malformed line throws std::runtime_error naming its page line.
 */
#pragma once
// The sample sessions of the host protocol page (docs/protocol.md), read the way the page describes
// them: a fenced block whose info string is "session", its "@ " lines naming what the session needs,
// "> " lines what the host sends, "< " and "<= " lines what it receives, "! " lines what happens to the
// connection.
#include <cctype>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace protocolpage {

// A piece of an expected reply: literal bytes, or a placeholder matched by its pattern.
struct Piece {
    // A Jpeg piece has empty text and stands for everything left in the reply.
    enum Kind { Literal, Barcode, Jpeg } kind = Literal;
    std::string text; // the bytes of a literal; the name of a barcode ("barcode", "barcode2")
};

struct Step {
    // Only Send and Trace use text, and only Expect uses pieces; Closed, Silent, Connect and Ended
    // carry nothing but their line.
    enum Kind { Send, Expect, Closed, Silent, Connect, Ended, Trace } kind = Send;
    std::string text;          // Send: the bytes, {today} not yet replaced; Trace: the line
    std::vector<Piece> pieces; // Expect
    int line = 0;              // in the page, for failure messages
};

struct Session {
    std::string title; // the heading above the block
    int line = 0;      // of the block's opening fence
    // Either "kiovahub" or "kiovaapp"; a session block that reaches its closing fence without one
    // throws.
    std::string engine;
    // Sections keep the order they first appear in; a repeated "@ ini" for the same section
    // appends its lines instead of adding a second entry.
    std::vector<std::pair<std::string, std::vector<std::string>>> ini; // section, "key=value" lines
    std::map<std::string, std::vector<std::string>> scenarios;         // driver library, its lines
    // Set by "@ drivers" and also by every "@ scenario".
    bool drivers = false;
    std::vector<std::vector<std::string>> serial; // kiovasim command lines
    std::vector<std::string> ready;               // trace texts to wait for
    bool cameraServer = false;                    // a camera server on loopback
    std::string contractReply;                    // what it answers a contract request
    std::vector<std::string> sql;                 // statements run on the embedded site database first
    std::vector<Step> steps;
};

// Barcodes of ticket replies: 10 digits.
constexpr std::size_t BarcodeLength = 10;

// Strips leading and trailing whitespace as isspace sees it; an all-blank string gives an empty
// one.
inline std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Decodes \r, \n, \t, \\ and \xHH.
inline std::string unescaped(const std::string& s, int line) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // A backslash as the last character is an error, never a literal backslash.
        if (i + 1 >= s.size())
            throw std::runtime_error("line " + std::to_string(line) + ": a lone backslash");
        char c = s[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == '\\')
            out += '\\';
        else if (c == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // \xHH needs exactly two hex digits after the x: "\x7F" yields the single byte 0x7F,
            // while "\x7" or "\xZZ" falls through to the unknown-escape error.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            throw std::runtime_error("line " + std::to_string(line) + ": unknown escape \\" + c);
    }
    return out;
}

// An expected text with its placeholders.
inline std::vector<Piece> pieces(const std::string& text, int line) {
    // Unescaping runs only on the literal runs between placeholders, so a "{" always opens a
    // placeholder and can't be escaped. For example, "OK {barcode}\r\n" gives Literal "OK ",
    // Barcode "barcode" and Literal CR LF.
    std::vector<Piece> out;
    std::string literal;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '{') {
            literal += text[i++];
            continue;
        }
        // A placeholder name runs to the first '}' after its '{'.
        std::size_t close = text.find('}', i);
        if (close == std::string::npos)
            throw std::runtime_error("line " + std::to_string(line) + ": unclosed placeholder");
        const std::string name = text.substr(i + 1, close - i - 1);
        Piece p;
        // Any name that starts with "barcode" is a barcode, and the whole name is kept as its
        // binding key, so {barcode} and {barcode2} bind separately.
        if (name.rfind("barcode", 0) == 0) {
            p.kind = Piece::Barcode;
            p.text = name;
        } else if (name == "jpeg")
            p.kind = Piece::Jpeg;
        else
            throw std::runtime_error("line " + std::to_string(line) + ": unknown placeholder {" + name + "}");
        // The literal gathered before the placeholder is flushed first, so the pieces keep their
        // order in the text.
        if (!literal.empty())
            out.push_back({Piece::Literal, unescaped(literal, line)});
        literal.clear();
        out.push_back(p);
        i = close + 1;
    }
    if (!literal.empty())
        out.push_back({Piece::Literal, unescaped(literal, line)});
    return out;
}

// Splits at blanks; a double-quoted word keeps its blanks.
inline std::vector<std::string> words(const std::string& s) {
    // Quote characters are dropped and toggle quoting anywhere in a word: `a "b c" d` gives a, "b
    // c" and d, and a lone `""` still yields one empty word because it sets any.
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, any = false;
    for (char c : s) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (any)
                out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        out.push_back(word);
    return out;
}

// Splits the rest of an "@ " line at its first blank into a keyword and a trimmed value; the value
// is empty when there is no blank.
inline void header(Session& s, const std::string& rest, int line) {
    const std::size_t blank = rest.find(' ');
    const std::string word = rest.substr(0, blank);
    const std::string value = blank == std::string::npos ? std::string() : trimmed(rest.substr(blank + 1));
    auto fail = [line](const std::string& why) {
        throw std::runtime_error("line " + std::to_string(line) + ": " + why);
    };
    // Splits at ';', trims each item and drops empty ones: " A=1; ;B=2" gives "A=1" and "B=2".
    auto pairs = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t from = 0;
        while (from <= text.size()) {
            std::size_t semi = text.find(';', from);
            std::string item =
                trimmed(text.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
            if (!item.empty())
                out.push_back(item);
            if (semi == std::string::npos)
                break;
            from = semi + 1;
        }
        return out;
    };
    if (word == "engine") {
        if (value != "kiovahub" && value != "kiovaapp")
            fail("engine " + value + " is neither kiovahub nor kiovaapp");
        s.engine = value;
    } else if (word == "ini") {
        // The section name runs from after '[' to the first ']', and whatever follows is its
        // ';'-separated key=value lines.
        if (value.empty() || value[0] != '[' || value.find(']') == std::string::npos)
            fail("ini wants [Section] key=value; ...");
        const std::size_t close = value.find(']');
        const std::string section = value.substr(1, close - 1);
        std::vector<std::string> keys = pairs(value.substr(close + 1));
        for (auto& [name, lines] : s.ini)
            if (name == section) {
                lines.insert(lines.end(), keys.begin(), keys.end());
                return;
            }
        s.ini.emplace_back(section, keys);
    } else if (word == "drivers") {
        s.drivers = true;
    } else if (word == "scenario") {
        // The library name runs up to the first blank, and the rest is its ';'-separated scenario
        // lines. A second scenario for the same library replaces the earlier lines rather than
        // appending, unlike ini.
        const std::size_t b = value.find(' ');
        const std::string library = value.substr(0, b);
        if (library.empty())
            fail("scenario wants a library name");
        s.scenarios[library] = pairs(b == std::string::npos ? std::string() : value.substr(b + 1));
        s.drivers = true;
    } else if (word == "serial") {
        // Each "@ serial" adds one command line, split by words so that quoted arguments keep
        // their blanks.
        s.serial.push_back(words(value));
    } else if (word == "camera-server") {
        // The value, possibly empty, is what the camera server answers; a later camera-server line
        // overrides an earlier one.
        s.cameraServer = true;
        s.contractReply = value;
    } else if (word == "ready") {
        s.ready.push_back(value);
    } else if (word == "sql") {
        if (value.empty())
            fail("sql wants a statement");
        s.sql.push_back(value);
    } else {
        fail("unknown header @ " + word);
    }
}

// Every session of the page, in page order.
inline std::vector<Session> Sessions(const std::string& page) {
    std::vector<Session> out;
    std::string heading;
    // open always points at out.back(), and out grows only while no session is open, so the
    // pointer never outlives a reallocation.
    Session* open = nullptr;
    bool inOtherBlock = false;
    int line = 0;
    std::size_t from = 0;
    // A last line without '\n' is read as well, and a CR before LF is dropped, so a page with CRLF
    // line ends parses the same.
    while (from < page.size()) {
        std::size_t end = page.find('\n', from);
        std::string text = page.substr(from, end == std::string::npos ? std::string::npos : end - from);
        from = end == std::string::npos ? page.size() : end + 1;
        ++line;
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (!open && !inOtherBlock) {
            // Outside blocks, each line starting with '#' becomes the heading for the sessions
            // that follow, until a later heading replaces it.
            if (text.rfind("#", 0) == 0)
                heading = trimmed(text.substr(text.find_first_not_of('#')));
            else if (text == "```session") {
                out.emplace_back();
                open = &out.back();
                open->title = heading;
                open->line = line;
            } else if (text.rfind("```", 0) == 0)
                inOtherBlock = true;
            continue;
        }
        if (inOtherBlock) {
            if (text.rfind("```", 0) == 0)
                inOtherBlock = false;
            continue;
        }
        // Only a bare ``` closes a session; the engine check runs here, once all of the block's
        // headers have been read.
        if (text == "```") {
            if (open->engine.empty())
                throw std::runtime_error("session at line " + std::to_string(open->line) +
                                         " names no engine");
            open = nullptr;
            continue;
        }
        // Blank lines inside a session are skipped before any step is made.
        if (text.empty())
            continue;
        Step step;
        step.line = line;
        if (text.rfind("@ ", 0) == 0) {
            header(*open, text.substr(2), line);
            continue;
        } else if (text.rfind("> ", 0) == 0) {
            step.kind = Step::Send;
            step.text = unescaped(text.substr(2), line);
        } else if (text.rfind("<= ", 0) == 0 || text.rfind("< ", 0) == 0 || text == "<") {
            const bool bare = text.rfind("<= ", 0) == 0;
            const std::string body = text.size() > 2 ? text.substr(bare ? 3 : 2) : std::string();
            std::vector<Piece> got = pieces(body + (bare ? "" : "\\r\\n"), line);
            // Lines received one after another are one reply to wait for.
            if (!open->steps.empty() && open->steps.back().kind == Step::Expect) {
                auto& p = open->steps.back().pieces;
                p.insert(p.end(), got.begin(), got.end());
                continue;
            }
            step.kind = Step::Expect;
            step.pieces = got;
        } else if (text == "! closed") {
            step.kind = Step::Closed;
        } else if (text == "! silent") {
            step.kind = Step::Silent;
        } else if (text == "! connect") {
            step.kind = Step::Connect;
        } else if (text == "! ended") {
            step.kind = Step::Ended;
        } else if (text.rfind("! trace ", 0) == 0) {
            step.kind = Step::Trace;
            step.text = trimmed(text.substr(8));
        } else {
            throw std::runtime_error("line " + std::to_string(line) + ": not a session line: " + text);
        }
        open->steps.push_back(step);
    }
    // A page that ends inside a session block throws instead of returning that session.
    if (open)
        throw std::runtime_error("session at line " + std::to_string(open->line) + " is not closed");
    return out;
}

// Matches what arrived against the expected pieces. Barcodes bind by name: the first {barcode} of a
// session is remembered and every later {barcode} must be the same (and so for {barcode2} ...). On a
// mismatch, Why says where.
inline bool Matches(const std::vector<Piece>& Expected, const std::string& Got,
                    std::map<std::string, std::string>& Barcodes, std::string& Why) {
    // at walks Got, and each piece must start exactly where the previous one ended.
    std::size_t at = 0;
    for (const Piece& p : Expected) {
        switch (p.kind) {
        case Piece::Literal:
            if (Got.compare(at, p.text.size(), p.text) != 0) {
                Why = "differs at byte " + std::to_string(at);
                return false;
            }
            at += p.text.size();
            break;
        case Piece::Barcode: {
            // Exactly ten ASCII digits; a reply that ends sooner fails here.
            const std::string code = Got.substr(at, BarcodeLength);
            bool digits = code.size() == BarcodeLength;
            for (char c : code)
                digits = digits && std::isdigit(static_cast<unsigned char>(c));
            if (!digits) {
                Why = "no barcode of " + std::to_string(BarcodeLength) + " digits at byte " +
                      std::to_string(at);
                return false;
            }
            // The first sighting of a name binds it in the caller's map. The binding stays even
            // when a later piece of the same reply fails.
            auto bound = Barcodes.find(p.text);
            if (bound == Barcodes.end())
                Barcodes[p.text] = code;
            else if (code != bound->second) {
                Why = "barcode " + code + " is not the session's {" + p.text + "} " + bound->second;
                return false;
            }
            at += BarcodeLength;
            break;
        }
        case Piece::Jpeg: {
            // A JPEG takes the whole rest of the reply: at least four bytes that begin with FF D8
            // and end with FF D9. Because at then reaches the end, any piece placed after it
            // fails.
            const std::string rest = Got.substr(at);
            if (rest.size() < 4 || rest.compare(0, 2, "\xFF\xD8") != 0 ||
                rest.compare(rest.size() - 2, 2, "\xFF\xD9") != 0) {
                Why = "no JPEG from byte " + std::to_string(at);
                return false;
            }
            at = Got.size();
            break;
        }
        }
    }
    // Leftover bytes fail the match: "OK\r\nX" against "OK" plus CRLF gives "1 bytes more than
    // expected".
    if (at != Got.size()) {
        Why = std::to_string(Got.size() - at) + " bytes more than expected";
        return false;
    }
    return true;
}

// How many bytes the pieces take; 0 when a JPEG makes it open-ended (all up to the close).
inline std::size_t FixedLength(const std::vector<Piece>& Expected) {
    std::size_t n = 0;
    for (const Piece& p : Expected) {
        if (p.kind == Piece::Jpeg)
            return 0;
        // For example, "SUCCESS " + {barcode} + CRLF is 8 + 10 + 2 = 20 bytes.
        n += p.kind == Piece::Barcode ? BarcodeLength : p.text.size();
    }
    return n;
}

} // namespace protocolpage

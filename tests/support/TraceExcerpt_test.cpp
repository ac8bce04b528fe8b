/*
 * Tests TraceExcerpt and TraceExcerptOfNew, which turn raw text into a bounded, printable excerpt.
 * Control bytes, high bytes and backslashes are escaped. Long digit runs, grouped card numbers and
 * card tracks are replaced by a "<track of N characters>" mask, which names the ticket only when
 * the value code verifies under the given key. The first test checks escaping and masking case by
 * case. The second checks the length bound and the "... (N bytes)" tail over many inputs and
 * limits. The third checks that TraceExcerptOfNew shows only text from `from` on, yet judges a
 * mask with the run that text continues, including one character at a time.
 */
#include "support/TovyTicket.h"
#include "support/TraceExcerpt.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two keys that differ, so a value code made under one must not verify under the other.
const std::string kKey = "1234567890123456";
const std::string kOtherKey = "6543210987654321";

// Builds a value code under kKey; the cases expect it to read as 37 characters and, when verified,
// as ticket 005512.
std::string valueCode() {
    std::string track;
    EncodeTicketTrack2("5512", kKey, 123400, QDateTime(QDate(2012, 8, 15), QTime(9, 7)), track);
    return track; // ";111101005512cccc=0907eeeeeeeeeeeeeeee?"
}

// A track 1 string with both sentinels, 47 characters long as the "track 1" case expects.
const std::string kTrack1 = "%B4111111111111111^DOE/JOHN^25121010000000000000?";

// What a cut excerpt may add after its Limit characters.
std::string tail(std::size_t bytes) {
    // The suffix a cut excerpt ends with; bytes is the input's length counted from where the
    // excerpt began.
    return "... (" + std::to_string(bytes) + " bytes)";
}

} // namespace

TEST(TraceExcerpt, EscapesMasksAndKeepsTheRest) {
    const std::string code = valueCode();
    // Drops the leading sentinel; the cases show the rest still verifies and shows its ticket.
    const std::string noSentinel = code.substr(1);
    struct Case {
        const char* name;
        std::string text, key, shown;
    };
    const Case cases[] = {
        {"plain command", "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>!", kKey,
         "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>!"},
        {"line ends and NUL", std::string("A\r\nB\0C\tD", 8), "", "A\\r\\nB\\0C\\tD"},
        {"other control and high bytes", "x\x1b[2J\x7f\xe9", "", "x\\x1B[2J\\x7F\\xE9"},
        {"backslash", "a\\nb", "", "a\\\\nb"},
        // Only a value code that verifies under the device's key shows its ticket.
        {"value code under its key", "go" + code + "!", kKey, "go<track of 37 characters, ticket 005512>!"},
        {"value code without its sentinel", "go" + noSentinel, kKey,
         "go<track of 37 characters, ticket 005512>"},
        {"value code without a key", "go" + code + "!", "", "go<track of 37 characters>!"},
        {"value code under another key", "go" + code + "!", kOtherKey, "go<track of 37 characters>!"},
        {"value code in a tag", "PAYMENT_NBR=<" + noSentinel.substr(0, 36) + ">", kKey,
         "PAYMENT_NBR<track of 39 characters>"},
        {"only the mixed digits", "T=" + code.substr(18, 20) + " ok", kKey, "T<track of 21 characters> ok"},
        {"bank card track of a value code's length", ";4000123456789010=25121010000000000000?", kKey,
         "<track of 37 characters>"},
        {"short bank card track", ";4111111111111111=2512101?", kKey, "<track of 24 characters>"},
        {"nine digits are shown", "N=<123456789>", "", "N=<123456789>"},
        {"ten digits are not", "N=<1234567890>", "", "N<track of 13 characters>"},
        // A card number written in groups is one number.
        {"card number in groups of four", "CARD 4111 1111 1111 1111", "", "CARD <track of 19 characters>"},
        {"card number with dashes", "4111-1111-1111-1111!", "", "<track of 19 characters>!"},
        {"card number in groups of 4, 6 and 5", "AMEX 3782 822463 10005.", "",
         "AMEX <track of 17 characters>."},
        {"groups of two are dates and times", "2012-08-15 09:07:00", "", "2012-08-15 09:07:00"},
        {"a short number with a dash", "call 555-1234 now", "", "call 555-1234 now"},
        {"a dash that is a sign", "T=-12 -3", "", "T=-12 -3"},
        // Track 1: the holder's name goes with the number.
        {"track 1", "in " + kTrack1 + " out", "", "in <track of 47 characters> out"},
        {"track 1 without sentinels", kTrack1.substr(1, 36), "", "<track of 36 characters>"},
        {"track 1 without its format letter", "%4111111111111111^DOE/JOHN^2512?", "",
         "<track of 30 characters>"},
        {"track 1 number in groups", "%B4111 1111 1111 1111^DOE/JOHN^2512?", "", "<track of 34 characters>"},
        {"track 1 cut after the name", "%B4111111111111111^DOE/JOHN", "", "<track of 26 characters>"},
        {"track 1 behind track characters", "T=4111111111111111^DOE/JOHN^2512?", "",
         "T<track of 31 characters>"},
        {"a caret in text", "x^y 12^AB^", "", "x^y 12^AB^"},
        {"date", "DATE=<2012-08-15>", "", "DATE=<2012-08-15>"},
        {"short run at the end stays", "AMOUNT=<12", "", "AMOUNT=<12"},
    };
    for (const Case& c : cases) {
        // Keyless cases are also run through the overload without a key, which must give the same
        // text as an empty key.
        EXPECT_EQ(TraceExcerpt(c.text, c.key), c.shown) << c.name;
        if (c.key.empty()) {
            EXPECT_EQ(TraceExcerpt(c.text), c.shown) << c.name;
        }
    }
}

TEST(TraceExcerpt, IsBoundedAndSaysHowMuchThereWas) {
    const std::string big(70000, 'A');
    // The tail counts the 70000 input bytes, not the TraceExcerptLimit characters shown.
    EXPECT_EQ(TraceExcerpt(big), std::string(TraceExcerptLimit, 'A') + tail(70000));
    // Semicolons alone are not masked, so they are cut like plain text.
    EXPECT_EQ(TraceExcerpt(std::string(65536, ';')), std::string(TraceExcerptLimit, ';') + tail(65536));

    // A host-style line of at least 3000 characters with no digits, which no mask shortens.
    std::string line = "ENCODE PAYMENT_NBR=<";
    while (line.size() < 3000)
        line += "=<>:";
    std::string masks;
    for (int i = 0; i < 200; ++i)
        masks += "1234567890 ";
    std::string track1s;
    for (int i = 0; i < 50; ++i)
        track1s += kTrack1;
    const std::vector<std::string> inputs = {
        big,
        std::string(65536, ';'),
        std::string(65536, '7'),
        std::string(1000, '\0'),
        std::string(1000, '\x01'),
        line,
        masks,
        track1s,
        std::string(199, 'x') + "\x01\x02",
        std::string(199, 'x') + "1234567890",
        std::string(200, 'x'),
    };
    // A limit of 1 leaves room for hardly anything, so the head must still stay within it.
    for (std::size_t limit : {TraceExcerptLimit, std::size_t(40), std::size_t(1)}) {
        for (const std::string& in : inputs) {
            SCOPED_TRACE(std::to_string(limit) + ": " + in.substr(0, 30));
            // Excerpts taken from the middle must count their tail from `from`, not from the
            // buffer's start.
            const std::size_t half = in.size() / 2;
            const std::vector<std::pair<std::string, std::size_t>> excerpts = {
                {TraceExcerpt(in, kKey, limit), 0},
                {TraceExcerptOfNew(in, 0, kKey, limit), 0},
                {TraceExcerptOfNew(in, half, kKey, limit), half}};
            for (const auto& [shown, from] : excerpts) {
                // rfind finds the last "... (", so everything before it is the head that must fit
                // the limit.
                const std::size_t cutAt = shown.rfind("... (");
                const std::string head = cutAt == std::string::npos ? shown : shown.substr(0, cutAt);
                EXPECT_LE(head.size(), limit) << shown;
                if (cutAt != std::string::npos) {
                    EXPECT_EQ(shown.substr(cutAt), tail(in.size() - from));
                }
                // Text that no mask shortens (plain letters, escaped bytes, a host's line) is longer
                // than any bound here: it must be cut, and say so.
                const bool plain = in == big || in == line || in == std::string(1000, '\0') ||
                                   in == std::string(1000, '\x01');
                // Escaping makes NUL and \x01 longer (1000 NULs become 2000 characters), so these
                // inputs exceed every limit here and must show a tail.
                if (plain) {
                    EXPECT_NE(cutAt, std::string::npos) << shown;
                }
            }
        }
    }
    // What fits is shown whole, and exactly the bound is not cut.
    EXPECT_EQ(TraceExcerpt(std::string(200, 'x')), std::string(200, 'x'));
    // The 4-character escape would take 199 to 203 characters, past the 200 that fit whole. It is
    // dropped entirely rather than split, leaving 199 x's plus a tail over all 200 input bytes.
    EXPECT_EQ(TraceExcerpt(std::string(199, 'x') + "\x01"), std::string(199, 'x') + tail(200));
}

TEST(TraceExcerpt, NewInputIsJudgedWithTheRunItContinues) {
    const std::string code = valueCode();
    struct Case {
        const char* name;
        std::string buffer;
        std::size_t from;
        std::string shown;
    };
    // In "a short number at the end", the mask swallows "=<1234", 6 characters, and is marked
    // unfinished because more digits may follow. In "three digits at the end", the 3 digits stay
    // visible.
    const Case cases[] = {
        {"only the new part", "ENCODE PAYMENT_NBR=<1>AM", 19, "<1>AM"},
        {"a track's start that may go on", "xx" + code.substr(0, 20), 0,
         "xx<track of 19 characters, unfinished>"},
        {"its end, judged with its start", "xx" + code, 22, "<track of 37 characters, ticket 005512>"},
        {"mixed digits trickled one by one", "T=" + code.substr(18, 6), 7,
         "<track of 7 characters, unfinished>"},
        {"a short number at the end may be a track's start", "PAYMENT_NBR=<1234", 0,
         "PAYMENT_NBR<track of 6 characters, unfinished>"},
        {"three digits at the end are shown", "AMOUNT=<123", 8, "123"},
        {"short run continued is shown from the new part", "N=<123", 4, "23"},
        {"a group and a blank at the end may go on", "CARD 4111 ", 5, "<track of 5 characters, unfinished>"},
        {"a track 1 name that may go on", kTrack1.substr(0, 24), 20, "<track of 23 characters, unfinished>"},
        {"a long run before the new part", std::string(2000, '=') + "12", 2001, "2"},
    };
    // Each case uses kKey, so a value code finished across calls can still show its ticket.
    for (const Case& c : cases)
        EXPECT_EQ(TraceExcerptOfNew(c.buffer, c.from, kKey), c.shown) << c.name;
    // Without the key no ticket is shown.
    EXPECT_EQ(TraceExcerptOfNew("xx" + code, 22), "<track of 37 characters>");

    // Fed one character at a time, no secret digit or name is ever shown.
    struct Trickle {
        const char* name;
        std::string buffer;
        // Strings that must not appear anywhere in the joined output of all steps.
        std::vector<std::string> never;
    };
    // For the value code, the never-shown strings are two four-character pieces taken from inside
    // the code.
    const Trickle trickles[] = {
        {"value code", "T=" + code.substr(1), {code.substr(13, 4), code.substr(22, 4)}},
        {"card number in groups", "CARD 4111 1111 1111 1111!", {"4111", "1111"}},
        {"track 1", "X " + kTrack1, {"4111", "DOE", "JOHN", "2512"}},
    };
    for (const Trickle& t : trickles) {
        std::string all;
        for (std::size_t n = 1; n <= t.buffer.size(); ++n)
            all += TraceExcerptOfNew(std::string_view(t.buffer).substr(0, n), n - 1, kKey) + "|";
        for (const std::string& secret : t.never)
            EXPECT_EQ(all.find(secret), std::string::npos) << t.name << ": " << all;
    }
}

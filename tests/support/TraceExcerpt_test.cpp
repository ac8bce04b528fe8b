#include "TraceExcerpt.h"
#include "TovyTicket.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <string>

namespace {

const char* kKey = "1234567890123456";

std::string valueCode() {
    std::string track;
    EncodeTicketTrack2("5512", kKey, 123400, QDateTime(QDate(2012, 8, 15), QTime(9, 7)), track);
    return track;  // ";111101005512cccc=0907eeeeeeeeeeeeeeee?"
}

}  // namespace

TEST(TraceExcerpt, EscapesMasksAndKeepsTheRest) {
    const std::string code = valueCode();
    const std::string noSentinel = code.substr(1);
    struct Case {
        const char* name;
        std::string text, shown;
    };
    const Case cases[] = {
        {"plain command", "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>!", "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>!"},
        {"line ends and NUL", std::string("A\r\nB\0C\tD", 8), "A\\r\\nB\\0C\\tD"},
        {"other control and high bytes", "x\x1b[2J\x7f\xe9", "x\\x1B[2J\\x7F\\xE9"},
        {"backslash", "a\\nb", "a\\\\nb"},
        {"value code", "go" + code + "!", "go<track of 37 characters, ticket 005512>!"},
        {"value code without its sentinel", "go" + noSentinel, "go<track of 37 characters, ticket 005512>"},
        {"value code in a tag", "PAYMENT_NBR=<" + noSentinel.substr(0, 36) + ">",
         "PAYMENT_NBR<track of 39 characters>"},
        {"only the mixed digits", "T=" + code.substr(18, 20) + " ok", "T<track of 21 characters> ok"},
        {"card track", ";4111111111111111=2512101?", "<track of 24 characters, ticket 111111>"},
        {"nine digits are shown", "N=<123456789>", "N=<123456789>"},
        {"ten digits are not", "N=<1234567890>", "N<track of 13 characters>"},
        {"date and time", "2012-08-15 09:07:00", "2012-08-15 09:07:00"},
        {"short run at the end stays", "AMOUNT=<12", "AMOUNT=<12"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TraceExcerpt(c.text), c.shown) << c.name;
}

TEST(TraceExcerpt, IsBoundedAndSaysHowMuchThereWas) {
    const std::string big(70000, 'A');
    const std::string shown = TraceExcerpt(big);
    EXPECT_EQ(shown, std::string(TraceExcerptLimit, 'A') + "... (70000 bytes)");
    // Escapes count towards the bound.
    const std::string shownNuls = TraceExcerpt(std::string(1000, '\0'));
    EXPECT_LE(shownNuls.size(), TraceExcerptLimit + 40);
    EXPECT_NE(shownNuls.find("(1000 bytes)"), std::string::npos);
}

TEST(TraceExcerpt, NewInputIsJudgedWithTheRunItContinues) {
    const std::string code = valueCode();
    struct Case {
        const char* name;
        std::string buffer;
        std::size_t from;
        std::string shown;
    };
    const Case cases[] = {
        {"only the new part", "ENCODE PAYMENT_NBR=<1>AM", 19, "<1>AM"},
        {"a track's start that may go on", "xx" + code.substr(0, 20), 0,
         "xx<track of 19 characters, ticket 005512, unfinished>"},
        {"its end, judged with its start", "xx" + code, 22, "<track of 37 characters, ticket 005512>"},
        {"mixed digits trickled one by one", "T=" + code.substr(18, 6), 7, "<track of 7 characters, unfinished>"},
        {"a short number at the end may be a track's start", "PAYMENT_NBR=<1234", 0,
         "PAYMENT_NBR<track of 6 characters, unfinished>"},
        {"three digits at the end are shown", "AMOUNT=<123", 8, "123"},
        {"short run continued is shown from the new part", "N=<123", 4, "23"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TraceExcerptOfNew(c.buffer, c.from), c.shown) << c.name;

    // Fed one character at a time, no digit of the code's secret part is ever shown.
    const std::string buffer = "T=" + code.substr(1);
    std::string all;
    for (std::size_t n = 1; n <= buffer.size(); ++n)
        all += TraceExcerptOfNew(std::string_view(buffer).substr(0, n), n - 1) + "|";
    EXPECT_EQ(all.find(code.substr(13, 4)), std::string::npos) << all;
    EXPECT_EQ(all.find(code.substr(22, 4)), std::string::npos) << all;
}

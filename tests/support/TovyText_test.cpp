/*
 * Tests the text helpers. ParseTags and TagPairs split tagged messages of the form NAME=<value> or
 * NAME={value} into names and values. TaggedMessageEnd, and TTaggedMessageEnd fed one byte at a
 * time, find the closing '!'. Smaller field, path, padding and date functions are checked against
 * tables. ParseTags fills two parallel lists that a caller may reuse across messages, and
 * IndexOfKey and TagValue look names up in those lists without regard to case.
 */
#include "support/TovyText.h"

#include "CaseName.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using Strings = std::vector<std::string>;

namespace {

// One ParseTags table row: the message text and the key and value lists it must produce, in order.
struct TagCase {
    const char* name;
    std::string input;
    Strings keys;
    Strings values;
};

// The rows mark the parser's edges. A repeated name keeps its first slot and takes the last value.
// Text after a closed value joins the next name, as ',B' and 'B}C' show. An angle value ends at
// its first '>', and a later stray closer ends a name with an empty value. After a braced value, a
// '}' outside the braces closes a name, giving B an empty value.
const std::vector<TagCase> TagCases = {
    {"TerminatorIgnored", "PAYMENT_NBR=<123>AMOUNT=<5000>!", {"PAYMENT_NBR", "AMOUNT"}, {"123", "5000"}},
    {"BlanksTrimmedNameUpperValueKeepsCase",
     "amount = < 12 > note=<Mixed Case>",
     {"AMOUNT", "NOTE"},
     {"12", "Mixed Case"}},
    {"BracesHoldAngles", "TEXT={a <b> c}", {"TEXT"}, {"a <b> c"}},
    {"RepeatKeepsFirstIndexLastValue", "A=<1>B=<2>a=<3>", {"A", "B"}, {"3", "2"}},
    {"SeparatorJoinsNextName", "A=<1>,B=<2>", {"A", ",B"}, {"1", "2"}},
    {"DoubleEqualsDropped", "A==<1>", {"A"}, {"1"}},
    {"EqualsInsideNameDropped", "A=B=<1>", {"AB"}, {"1"}},
    {"UnterminatedValueAddsNothing", "X=<0> A=<1", {"X"}, {"0"}},
    {"AngleValueEndsAtFirstCloser", "A=<x<y>z>", {"A", "Z"}, {"x<y", ""}},
    {"EmptyName", "<v>", {""}, {"v"}},
    {"LoneCloserBeforeAnyValue", "K>", {"K"}, {""}},
    {"BraceCloserOutsideAfterAngles", "A=<1>b}c=<2>", {"A", "B}C"}, {"1", "2"}},
    {"BraceCloserOutsideAfterBraces", "A={1}b}c=<2>", {"A", "B", "C"}, {"1", "", "2"}},
    {"ControlCharsTrimmed", "\t\r\nNAME=<\x01v\x1f>\r\n", {"NAME"}, {"v"}},
    {"EmptyText", "", {}, {}},
};

// Lets gtest print a failing row by its name instead of its bytes.
void PrintTo(const TagCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseTagsTable : public ::testing::TestWithParam<TagCase> {};

TEST_P(ParseTagsTable, KeysAndValues) {
    const TagCase& c = GetParam();
    Strings keys, values;
    ParseTags(keys, values, c.input);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(values, c.values);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTagsTable, ::testing::ValuesIn(TagCases), CaseName{});

} // namespace

TEST(ParseTags, ReusedListsArePaddedAndKept) {
    Strings keys{"X"}, values;
    // Keys present before the call stay, and values is padded with empty strings so both lists
    // keep the same length; X gets an empty value here.
    ParseTags(keys, values, "Y=<1>");
    EXPECT_EQ(keys, (Strings{"X", "Y"}));
    EXPECT_EQ(values, (Strings{"", "1"}));

    // An existing key is updated in place, whatever its case in the new message.
    ParseTags(keys, values, "x=<9>");
    EXPECT_EQ(keys, (Strings{"X", "Y"}));
    EXPECT_EQ(values, (Strings{"9", "1"}));
}

TEST(TagPairs, EveryPairInOrderWithRepeatedNamesKept) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // TagPairs keeps every pair in order, where ParseTags would merge repeated names. The
    // unterminated MSG=<C adds nothing, and names are upper-cased whatever case they arrive in.
    EXPECT_EQ(TagPairs("msg=< A >COLOR=<red>MSG={B}MSG=<C"),
              (Pairs{{"MSG", "A"}, {"COLOR", "red"}, {"MSG", "B"}}));
    // With false, the value keeps its blanks, but the name is still trimmed and upper-cased.
    EXPECT_EQ(TagPairs(" m = < x > ", false), (Pairs{{"M", " x "}}));
    EXPECT_EQ(TagPairs(""), Pairs{});
}

TEST(ParseTags, UntrimmedValuesKeepBlanksButNamesAreStillTrimmed) {
    Strings keys, values;
    ParseTags(keys, values, " text = <  two words  > B={ x }!", false);
    EXPECT_EQ(keys, (Strings{"TEXT", "B"}));
    EXPECT_EQ(values, (Strings{"  two words  ", " x "}));
}

TEST(ParseTags, LookupIgnoresCase) {
    Strings keys, values;
    ParseTags(keys, values, "Payment_Nbr=<77>");
    EXPECT_EQ(IndexOfKey(keys, "payment_nbr"), 0);
    EXPECT_EQ(TagValue(keys, values, "PAYMENT_nbr"), "77");
    // An absent name gives index -1 from IndexOfKey, and TagValue then returns an empty string.
    EXPECT_EQ(IndexOfKey(keys, "AMOUNT"), -1);
    EXPECT_EQ(TagValue(keys, values, "AMOUNT"), "");
}

// The closing "!" of a tagged message is the first one outside the values; byte by byte the same.
TEST(TaggedMessageEnd, FirstBangOutsideTheValues) {
    struct Case {
        std::string text;
        std::size_t end;
    } cases[] = {
        {"A=<1>!", 5},
        {"TEXT1=<Thank you! Please sign.>CONTRACT_NAME=<Rental>!", 53},
        {"A={<b!>}!rest!", 8},
        {"A=<x>B=<!", std::string::npos},
        {"A={!>!", std::string::npos},
        {"!", 0},
        {"", std::string::npos},
    };
    // Each case runs twice: once on the whole text, and once fed byte by byte to
    // TTaggedMessageEnd, whose Add returns true at the closing '!'. In A={!>! the '>' does not
    // close a brace, so every '!' stays inside the value and no end is found.
    for (const Case& c : cases) {
        EXPECT_EQ(TaggedMessageEnd(c.text), c.end) << c.text;
        TTaggedMessageEnd reader;
        std::size_t at = std::string::npos;
        for (std::size_t i = 0; i < c.text.size() && at == std::string::npos; ++i)
            if (reader.Add(c.text[i]))
                at = i;
        EXPECT_EQ(at, c.end) << c.text;
    }
}

TEST(TextHelpers, Table) {
    // The count is the number of separators plus one, except that empty text has no fields; '='
    // alone gives two empty fields.
    EXPECT_EQ(CountFields("", '='), 0);
    EXPECT_EQ(CountFields("abc", '='), 1);
    EXPECT_EQ(CountFields("a==b", '='), 3);
    EXPECT_EQ(CountFields("=", '='), 2);

    // GetField numbers fields from 1. Field 0, a negative number and any number past the end all
    // give an empty string, as does the empty field between the two '='.
    const std::vector<std::pair<int, std::string>> fields = {{-1, ""}, {0, ""}, {1, "a"}, {2, ""},
                                                             {3, "b"}, {4, ""}, {5, ""}};
    for (const auto& [n, want] : fields)
        EXPECT_EQ(GetField("a==b", n, '='), want) << "field " << n;
    EXPECT_EQ(GetField("one\rtwo\r", 2, '\r'), "two");
    // A trailing separator leaves an empty third field.
    EXPECT_EQ(GetField("one\rtwo\r", 3, '\r'), "");
    EXPECT_EQ(GetField("", 1, ','), "");

    // ExtractPath keeps everything up to and including the last '/' or backslash, whichever comes
    // later; with neither, it returns the input whole.
    EXPECT_EQ(ExtractPath("C:\\prog\\app.exe"), "C:\\prog\\");
    EXPECT_EQ(ExtractPath("app.exe"), "app.exe");
    EXPECT_EQ(ExtractPath("/opt/kiovahub/kiovaapp"), "/opt/kiovahub/");
    EXPECT_EQ(ExtractPath("/a\\b/c"), "/a\\b/");
    EXPECT_EQ(ExtractPath("/a/b\\c"), "/a/b\\");
    EXPECT_EQ(ExtractPath(""), "");

    // PadLeft only lengthens: a text at or past the width, or a negative width, comes back
    // unchanged.
    EXPECT_EQ(PadLeft("123", '0', 10), "0000000123");
    EXPECT_EQ(PadLeft("123456789012", '0', 10), "123456789012");
    EXPECT_EQ(PadLeft("abc", ' ', 3), "abc");
    EXPECT_EQ(PadLeft("abc", '0', -4), "abc");

    // The count is clamped: more than the length gives the whole text, and zero or less gives
    // nothing.
    EXPECT_EQ(RightStr("12345", 3), "345");
    EXPECT_EQ(RightStr("12345", 5), "12345");
    EXPECT_EQ(RightStr("12345", 9), "12345");
    EXPECT_EQ(RightStr("12345", 0), "");
    EXPECT_EQ(RightStr("12345", -2), "");

    // Each control byte becomes one blank, so a value cannot start a line of its own. In the
    // second case NUL, newline, tab, 0x1f and 0x7f each become a blank, while a byte above 0x7f
    // and the printable text stay.
    EXPECT_EQ(OneLineValue("JOHN\rLicense Number=FORGED"), "JOHN License Number=FORGED");
    EXPECT_EQ(OneLineValue(std::string("a\0b\n\t\x1f\x7f", 7) + "\xe9 ~"), "a b    \xe9 ~");
    EXPECT_EQ(OneLineValue(""), "");
}

namespace {

struct DateCase {
    std::string text;
    QDate date;
    QTime time;
};

} // namespace

TEST(ParseDateTime, Table) {
    // 12 AM maps to hour 0 and 12 PM stays 12; other PM hours gain 12. The AM/PM mark may be in
    // either case, and a one-digit hour is accepted.
    const std::vector<DateCase> cases = {
        {"2012-08-15 09:05:07", QDate(2012, 8, 15), QTime(9, 5, 7)},
        {"2012-08-15 9:05:07", QDate(2012, 8, 15), QTime(9, 5, 7)},
        {"2012-08-15 09:05:07 PM", QDate(2012, 8, 15), QTime(21, 5, 7)},
        {"2012-08-15 9:05:07 pm", QDate(2012, 8, 15), QTime(21, 5, 7)},
        {"2012-08-15 12:00:00 AM", QDate(2012, 8, 15), QTime(0, 0, 0)},
        {"2012-08-15 12:30:00 PM", QDate(2012, 8, 15), QTime(12, 30, 0)},
        {"2012-08-15 11:59:59 AM", QDate(2012, 8, 15), QTime(11, 59, 59)},
        {"2012-08-15 21:05:09", QDate(2012, 8, 15), QTime(21, 5, 9)},
        {"2000-02-29 00:00:00", QDate(2000, 2, 29), QTime(0, 0, 0)},
    };
    for (const auto& c : cases) {
        const QDateTime t = ParseDateTime(c.text);
        EXPECT_EQ(t.date(), c.date) << c.text;
        EXPECT_EQ(t.time(), c.time) << c.text;
        EXPECT_EQ(t.time().msec(), 0) << c.text;
    }
}

TEST(ParseDateTime, BadFieldsRaise) {
    const std::vector<std::string> bad = {
        "",                    // no fields at all
        "2012-08-15",          // no time
        "2012-08-15 09:05",    // no seconds
        "20x2-08-15 09:05:07", // year not a number
        "2012-08-15 09:0x:07", // minutes not a number
        "2012-13-15 09:05:07", // month out of range
        "2012-02-30 09:05:07", // no such day
        "2011-02-29 09:05:07", // not a leap year
        "2012-08-15 24:00:00", // hour out of range
        "2012-08-15 09:60:00", // minutes out of range
        "2012-08-15 09:-5:07", // minutes below 0
        "2012-08-15 09:05:-7", // seconds below 0
        "2012-08-15 -1:05:07", // hour below 0
        "2012-08-15 09:05:60", // seconds out of range
    };
    // Each bad text raises std::invalid_argument instead of giving an invalid QDateTime; the day
    // check rejects February 29 outside leap years.
    for (const auto& text : bad)
        EXPECT_THROW(ParseDateTime(text), std::invalid_argument) << text;
}

TEST(ParseDateTime, PmMarkOnAfternoonHourKeepsIt) {
    // A PM mark on an hour already past 12 leaves the hour unchanged instead of adding 12 again.
    EXPECT_EQ(ParseDateTime("2012-08-15 13:05:07 PM").time(), QTime(13, 5, 7));
}

TEST(FormatDbDateTime, RoundTrip) {
    const QDateTime t(QDate(2012, 8, 15), QTime(21, 5, 9));
    EXPECT_EQ(FormatDbDateTime(t), "2012-08-15 21:05:09");
    // Milliseconds are dropped, not rounded: 00:00:01.999 prints as 00:00:01.
    EXPECT_EQ(FormatDbDateTime(QDateTime(QDate(2003, 1, 2), QTime(0, 0, 1, 999))), "2003-01-02 00:00:01");
    // The database text parses back to the same value, because t has no milliseconds to lose.
    EXPECT_EQ(ParseDateTime(FormatDbDateTime(t)), t);
}

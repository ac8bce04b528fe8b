/*
 * Tests TMoney, a signed 64-bit count of ten-thousandths. ParseMoney reads decimal text, with a
 * sign only in Signed mode. DecimalText and GeneralText write values back out, and RoundToCents,
 * FormatMoney2 and FormatCurrency round to cents. The table is run once in each sign mode. The
 * round-trip tests tie every writer to the parser across the whole range, including both ends.
 */
#include "support/Money.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <vector>

namespace {

struct MoneyCase {
    const char* name;
    std::string text;
    bool unsignedOk; // as a host's amount
    bool signedOk;   // as a database value
    // One unit is a ten-thousandth, so "12.34" is 123400 and "0.0001" is 1.
    TMoney units;
};

const std::vector<MoneyCase> MoneyCases = {
    {"Cents", "12.34", true, true, 123400},
    {"WholeNumber", "12", true, true, 120000},
    {"OnlyFraction", ".5", true, true, 5000},
    {"TrailingPoint", "12.", true, true, 120000},
    {"OneCent", "0.01", true, true, 100},
    {"LeadingZeros", "00012.3", true, true, 123000},
    {"LargeAmount", "99999.99", true, true, 999999900},
    {"LargerAmount", "111101.00", true, true, 1111010000},
    {"OneUnit", "0.0001", true, true, 1},
    {"TrailingZeros", "12.340000", true, true, 123400},
    // Past the fourth decimal: to the nearest unit, halves to the even one.
    {"HalfToEvenDown", "1.00005", true, true, 10000},
    {"HalfToEvenUp", "1.00015", true, true, 10002},
    {"PastHalfUp", "1.000051", true, true, 10001},
    {"PastFourthDecimalDown", "12.34001", true, true, 123400},
    {"RoundsUpToWhole", "0.99999", true, true, 10000},
    {"Largest", "922337203685477.5807", true, true, 9223372036854775807},
    {"JustAboveLargestRoundsDown", "922337203685477.58074", true, true, 9223372036854775807},
    {"OneAboveLargest", "922337203685477.5808", false, false, 0},
    {"RoundsUpPastLargest", "922337203685477.58075", false, false, 0},
    {"FarTooLarge", "99999999999999999999", false, false, 0},
    // Signs: only where the caller takes them, and only one.
    {"NegativeFraction", "-0.5", false, true, -5000},
    {"PlusSign", "+7", false, true, 70000},
    {"NegativeOnlyFraction", "-.5", false, true, -5000},
    {"Smallest", "-922337203685477.5808", false, true, -9223372036854775807 - 1},
    {"OneBelowSmallest", "-922337203685477.5809", false, false, 0},
    {"NegativeHalfToEven", "-1.00015", false, true, -10002},
    {"PlusThenMinus", "+-5", false, false, 0},
    {"TwoMinus", "--5", false, false, 0},
    {"OnlyMinus", "-", false, false, 0},
    // Never a number.
    {"Empty", "", false, false, 0},
    {"OnlyPoint", ".", false, false, 0},
    {"Exponent", "1e3", false, false, 0},
    {"CommaAsPointOneDigit", "1,5", false, false, 0},
    {"CommaAsPointTwoDigits", "12,5", false, false, 0},
    {"LeadingBlank", " 5", false, false, 0},
    {"TrailingBlank", "5 ", false, false, 0},
    {"TwoPoints", "1.2.3", false, false, 0},
    {"Letters", "abc", false, false, 0},
    {"NanWord", "nan", false, false, 0},
    {"InfWord", "inf", false, false, 0},
};

void PrintTo(const MoneyCase& c, std::ostream* os) {
    *os << c.name;
}

class MoneyTable : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(MoneyTable, OneRuleWithOrWithoutSign) {
    const MoneyCase& c = GetParam();
    // Each text is parsed in both modes, and the case says which mode accepts it. units starts at
    // -42, a value no case expects, so a failed parse must leave it as it was.
    for (const TMoneySign sign : {TMoneySign::Unsigned, TMoneySign::Signed}) {
        const bool ok = sign == TMoneySign::Signed ? c.signedOk : c.unsignedOk;
        TMoney units = -42;
        EXPECT_EQ(ParseMoney(c.text, units, sign), ok) << '"' << c.text << '"';
        EXPECT_EQ(units, ok ? c.units : -42) << '"' << c.text << '"';
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MoneyTable, ::testing::ValuesIn(MoneyCases), CaseName{});

} // namespace

// Both writers must give text that ParseMoney reads back exactly, including at the largest and
// smallest TMoney.
TEST(Money, DecimalTextReadsBackExactly) {
    for (const TMoney v : {TMoney(0), TMoney(1), TMoney(-1), TMoney(123400), TMoney(-5000), TMoney(999999900),
                           std::numeric_limits<TMoney>::max(), std::numeric_limits<TMoney>::min()}) {
        TMoney back = 0;
        ASSERT_TRUE(ParseMoney(DecimalText(v), back, TMoneySign::Signed)) << DecimalText(v);
        EXPECT_EQ(back, v);
        ASSERT_TRUE(ParseMoney(GeneralText(v), back, TMoneySign::Signed)) << GeneralText(v);
        EXPECT_EQ(back, v);
    }
}

TEST(Money, DecimalAndGeneralTextsAndCents) {
    // DecimalText always writes four decimals. GeneralText drops trailing zeros and, when nothing
    // is left after the point, the point as well.
    EXPECT_EQ(DecimalText(123400), "12.3400");
    EXPECT_EQ(DecimalText(-100), "-0.0100");
    EXPECT_EQ(DecimalText(0), "0.0000");
    EXPECT_EQ(GeneralText(123400), "12.34");
    EXPECT_EQ(GeneralText(50000), "5");
    EXPECT_EQ(GeneralText(0), "0");
    EXPECT_EQ(GeneralText(-5000), "-0.5");
    EXPECT_EQ(GeneralText(1111010000), "111101");
    // RoundToCents rounds to a multiple of 100 units, with halves going away from zero. So 123450
    // gives 123500 and -123450 gives -123500, unlike the parser, which sends halves to the even
    // unit.
    EXPECT_EQ(RoundToCents(123449), 123400);
    EXPECT_EQ(RoundToCents(123450), 123500);
    EXPECT_EQ(RoundToCents(-123450), -123500);
    EXPECT_EQ(RoundToCents(-123449), -123400);
}

TEST(Money, FormatsEveryValue) {
    constexpr TMoney Max = std::numeric_limits<TMoney>::max();
    constexpr TMoney Min = std::numeric_limits<TMoney>::min();
    struct Case {
        TMoney value;
        const char* twoDecimals;
        const char* currency;
    };
    const Case cases[] = {
        {0, "0.00", "$0.00"},
        {5000, "0.50", "$0.50"},
        {200000, "20.00", "$20.00"},
        {123450, "12.35", "$12.35"},
        {123449, "12.34", "$12.34"},
        {-123450, "-12.35", "($12.35)"},
        {-10000, "-1.00", "($1.00)"},
        {123456700, "12345.67", "$12,345.67"},
        {MaxStoredMoney, "100000000000000.00", "$100,000,000,000,000.00"},
        {-MaxStoredMoney, "-100000000000000.00", "($100,000,000,000,000.00)"},
        // The ends of the range, and a half that rounds up next to the end.
        {Max, "922337203685477.58", "$922,337,203,685,477.58"},
        {Max - 57, "922337203685477.58", "$922,337,203,685,477.58"},
        {Max - 58, "922337203685477.57", "$922,337,203,685,477.57"},
        {Min, "-922337203685477.58", "($922,337,203,685,477.58)"},
        {Min + 1, "-922337203685477.58", "($922,337,203,685,477.58)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FormatMoney2(c.value), c.twoDecimals);
        // FormatCurrency groups thousands with commas and shows a negative amount in parentheses
        // instead of with a minus sign.
        EXPECT_EQ(FormatCurrency(c.value), c.currency);
        // Read back, the text is the value rounded to cents.
        TMoney back = 0;
        // Reading the two-decimal text back gives RoundToCents of the value, so FormatMoney2
        // rounds exactly as RoundToCents does, even at the ends of the range.
        ASSERT_TRUE(ParseMoney(c.twoDecimals, back, TMoneySign::Signed));
        EXPECT_EQ(back, RoundToCents(c.value));
    }
}

// The nearest multiple of 100 stays inside the range at both ends. Max ends in ...807 and rounds
// down to ...800, which is Max - 7. Min ends in ...808 and rounds to -...800, which is Min + 8.
// Max - 57 ends in ...750, a half, and goes away from zero to the same ...800.
TEST(Money, RoundsToCentsAtTheEndsOfTheRange) {
    constexpr TMoney Max = std::numeric_limits<TMoney>::max();
    constexpr TMoney Min = std::numeric_limits<TMoney>::min();
    EXPECT_EQ(RoundToCents(Max), Max - 7);
    EXPECT_EQ(RoundToCents(Min), Min + 8);
    EXPECT_EQ(RoundToCents(Max - 57), Max - 7);
    EXPECT_EQ(RoundToCents(Min + 58), Min + 8);
}

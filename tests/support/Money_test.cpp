#include "support/Money.h"

#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <vector>

namespace {

struct MoneyCase {
    std::string text;
    bool unsignedOk;  // as a host's amount
    bool signedOk;    // as a database value
    TMoney units;
};

const std::vector<MoneyCase> MoneyCases = {
    {"12.34", true, true, 123400},
    {"12", true, true, 120000},
    {".5", true, true, 5000},
    {"12.", true, true, 120000},
    {"0.01", true, true, 100},
    {"00012.3", true, true, 123000},
    {"99999.99", true, true, 999999900},
    {"111101.00", true, true, 1111010000},
    {"0.0001", true, true, 1},
    {"12.340000", true, true, 123400},
    // Past the fourth decimal: to the nearest unit, halves to the even one.
    {"1.00005", true, true, 10000},
    {"1.00015", true, true, 10002},
    {"1.000051", true, true, 10001},
    {"12.34001", true, true, 123400},
    {"0.99999", true, true, 10000},
    {"922337203685477.5807", true, true, 9223372036854775807},
    {"922337203685477.58074", true, true, 9223372036854775807},
    {"922337203685477.5808", false, false, 0},
    {"922337203685477.58075", false, false, 0},
    {"99999999999999999999", false, false, 0},
    // Signs: only where the caller takes them, and only one.
    {"-0.5", false, true, -5000},
    {"+7", false, true, 70000},
    {"-.5", false, true, -5000},
    {"-922337203685477.5808", false, true, -9223372036854775807 - 1},
    {"-922337203685477.5809", false, false, 0},
    {"-1.00015", false, true, -10002},
    {"+-5", false, false, 0},
    {"--5", false, false, 0},
    {"-", false, false, 0},
    // Never a number.
    {"", false, false, 0},
    {".", false, false, 0},
    {"1e3", false, false, 0},
    {"1,5", false, false, 0},
    {"12,5", false, false, 0},
    {" 5", false, false, 0},
    {"5 ", false, false, 0},
    {"1.2.3", false, false, 0},
    {"abc", false, false, 0},
    {"nan", false, false, 0},
    {"inf", false, false, 0},
};

class MoneyTable : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(MoneyTable, OneRuleWithOrWithoutSign) {
    const MoneyCase& c = GetParam();
    for (const TMoneySign sign : {TMoneySign::Unsigned, TMoneySign::Signed}) {
        const bool ok = sign == TMoneySign::Signed ? c.signedOk : c.unsignedOk;
        TMoney units = -42;
        EXPECT_EQ(ParseMoney(c.text, units, sign), ok) << '"' << c.text << '"';
        EXPECT_EQ(units, ok ? c.units : -42) << '"' << c.text << '"';
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MoneyTable, ::testing::ValuesIn(MoneyCases));

}  // namespace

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
    EXPECT_EQ(DecimalText(123400), "12.3400");
    EXPECT_EQ(DecimalText(-100), "-0.0100");
    EXPECT_EQ(DecimalText(0), "0.0000");
    EXPECT_EQ(GeneralText(123400), "12.34");
    EXPECT_EQ(GeneralText(50000), "5");
    EXPECT_EQ(GeneralText(0), "0");
    EXPECT_EQ(GeneralText(-5000), "-0.5");
    EXPECT_EQ(GeneralText(1111010000), "111101");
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
        EXPECT_EQ(FormatCurrency(c.value), c.currency);
        // Read back, the text is the value rounded to cents.
        TMoney back = 0;
        ASSERT_TRUE(ParseMoney(c.twoDecimals, back, TMoneySign::Signed));
        EXPECT_EQ(back, RoundToCents(c.value));
    }
}

TEST(Money, RoundsToCentsAtTheEndsOfTheRange) {
    constexpr TMoney Max = std::numeric_limits<TMoney>::max();
    constexpr TMoney Min = std::numeric_limits<TMoney>::min();
    EXPECT_EQ(RoundToCents(Max), Max - 7);
    EXPECT_EQ(RoundToCents(Min), Min + 8);
    EXPECT_EQ(RoundToCents(Max - 57), Max - 7);
    EXPECT_EQ(RoundToCents(Min + 58), Min + 8);
}

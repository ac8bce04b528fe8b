#include "Money.h"

#include <gtest/gtest.h>

TEST(Money, HostAmountsAreReadExactly) {
    struct Case {
        const char* text;
        bool ok;
        TMoney units;
    };
    const Case cases[] = {
        {"12.34", true, 123400},  {"12", true, 120000},       {".5", true, 5000},
        {"0.01", true, 100},      {"99999.99", true, 999999900}, {"00012.3", true, 123000},
        {"1.00005", true, 10000}, {"1.00015", true, 10002},    {"1.000051", true, 10001},
        {"12.", true, 120000},    {"100000.00", false, 0},     {"100000", false, 0},
        {"-5", false, 0},         {"+5", false, 0},            {"1e3", false, 0},
        {"1,5", false, 0},        {"", false, 0},              {".", false, 0},
        {" 5", false, 0},         {"abc", false, 0},           {"99999999999999999999", false, 0},
        {"nan", false, 0},        {"inf", false, 0},
    };
    for (const auto& c : cases) {
        TMoney units = -1;
        EXPECT_EQ(ParseMoneyText(c.text, units), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(units, c.units) << c.text;
    }
}

TEST(Money, Formats) {
    EXPECT_EQ(FormatMoney2(5000), "0.50");
    EXPECT_EQ(FormatMoney2(200000), "20.00");
    EXPECT_EQ(FormatMoney2(123450), "12.35");
    EXPECT_EQ(FormatCurrency(123456700), "$12,345.67");
    EXPECT_EQ(FormatCurrency(123400), "$12.34");
    EXPECT_EQ(FormatCurrency(-10000), "($1.00)");
}

/*
 * Pins down one integer text rule shared by ParseInt32, ParseInt64 and StrToInt. The Int32 table
 * runs as a parameterised test named by each case. Blanks and control characters around the number
 * are skipped, and exactly one optional sign may stand directly before ASCII decimal digits. A
 * text that is not a number reports NotANumber even when its digits would also overflow. StrToInt
 * throws EIntText carrying the same reason.
 */
#include "support/IntText.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using E = TIntTextError;

// value is checked only when error is None. In failing cases it is 0 and ignored.
struct Case {
    const char* name;
    std::string text;
    E error;
    std::int64_t value; // when error is None
};

const std::vector<Case> Int32Cases = {
    {"Zero", "0", E::None, 0},
    {"Positive", "42", E::None, 42},
    {"LeadingZeros", "007", E::None, 7},
    {"Negative", "-12", E::None, -12},
    {"PlusSign", "+7", E::None, 7},
    {"MinusZero", "-0", E::None, 0},
    {"BlanksAround", "  -12 ", E::None, -12},
    {"TabAndLineEndAround", "\t42\r\n", E::None, 42},
    {"Largest", "2147483647", E::None, 2147483647},
    {"Smallest", "-2147483648", E::None, -2147483648LL},
    {"OneAboveLargest", "2147483648", E::OutOfRange, 0},
    {"OneBelowSmallest", "-2147483649", E::OutOfRange, 0},
    {"FarTooLarge", "99999999999999999999", E::OutOfRange, 0},
    {"Empty", "", E::Empty, 0},
    {"OnlyBlanks", " \t ", E::Empty, 0},
    {"OnlyMinus", "-", E::NotANumber, 0},
    {"OnlyPlus", "+", E::NotANumber, 0},
    {"PlusThenMinus", "+-5", E::NotANumber, 0},
    {"MinusThenPlus", "-+5", E::NotANumber, 0},
    {"TwoMinus", "--5", E::NotANumber, 0},
    {"TwoPlus", "++1", E::NotANumber, 0},
    {"BlankAfterSign", "- 5", E::NotANumber, 0},
    {"BlankBetweenDigits", "1 2", E::NotANumber, 0},
    {"LetterAfterDigits", "12a", E::NotANumber, 0},
    {"HexPrefix", "0x1F", E::NotANumber, 0},
    {"DollarHex", "$1F", E::NotANumber, 0},
    {"Exponent", "1e3", E::NotANumber, 0},
    {"Fraction", "1.5", E::NotANumber, 0},
    {"ThousandsSeparator", "1,000", E::NotANumber, 0},
    {"BooleanWord", "True", E::NotANumber, 0},
    {"NulBetweenDigits",
     std::string("1\0"
                 "2",
                 3),
     E::NotANumber, 0},
    {"NulsAround",
     std::string("\0"
                 "7\0",
                 3),
     E::None, 7}, // control characters count as blanks
    {"FarTooLargeThenLetter", "99999999999999999999x", E::NotANumber, 0},
    {"NonAsciiDigit", "\xd9\xa3", E::NotANumber, 0}, // a non-ASCII digit
};

// gtest prints a failing parameter with this function, so the report shows the case name instead
// of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Int32Table : public ::testing::TestWithParam<Case> {};

TEST_P(Int32Table, FollowsTheOneRule) {
    const Case& c = GetParam();
    // 12345 is a sentinel that no successful case produces, so finding it afterwards shows that a
    // failed parse left the output untouched.
    std::int32_t v = 12345;
    TIntTextError why = E::Empty;
    EXPECT_EQ(ParseInt32(c.text, v, &why), c.error == E::None);
    EXPECT_EQ(why, c.error);
    EXPECT_EQ(v, c.error == E::None ? c.value : 12345) << "the value is set only on success";
}

INSTANTIATE_TEST_SUITE_P(Cases, Int32Table, ::testing::ValuesIn(Int32Cases), CaseName{});

} // namespace

// The bounds are accepted exactly, and one past either bound is OutOfRange rather than a
// wrap-around.
TEST(IntText, Int64TakesItsWholeRange) {
    std::int64_t v = 0;
    ASSERT_TRUE(ParseInt64("9223372036854775807", v));
    EXPECT_EQ(v, INT64_MAX);
    ASSERT_TRUE(ParseInt64(" -9223372036854775808 ", v));
    EXPECT_EQ(v, INT64_MIN);
    TIntTextError why = E::None;
    EXPECT_FALSE(ParseInt64("9223372036854775808", v, &why));
    EXPECT_EQ(why, E::OutOfRange);
    EXPECT_FALSE(ParseInt64("-9223372036854775809", v, &why));
    EXPECT_EQ(why, E::OutOfRange);
    EXPECT_FALSE(ParseInt64("+-1", v, &why));
    EXPECT_EQ(why, E::NotANumber);
    // v still holds INT64_MIN from the last success, because the two failures since then did not
    // write it.
    EXPECT_EQ(v, INT64_MIN);
}

TEST(IntText, StrToIntRaisesTheConversionErrorWithItsReason) {
    EXPECT_EQ(StrToInt(" -31 "), -31);
    const struct {
        const char* text;
        E reason;
    } bad[] = {{"", E::Empty}, {"12x", E::NotANumber}, {"4294967296", E::OutOfRange}};
    for (const auto& b : bad) {
        try {
            StrToInt(b.text);
            ADD_FAILURE() << '"' << b.text << "\" was taken";
        } catch (const EIntText& e) {
            // The message quotes the text exactly as it was passed, between single quotes.
            EXPECT_EQ(std::string(e.what()), "'" + std::string(b.text) + "' is not a valid integer value");
            EXPECT_EQ(e.Reason, b.reason);
        }
    }
}

/*
 * Converts money between text and TMoney integers of 1/10000 units, without floating point.
 * ParseMoney reads text into units and rounds past the fourth decimal half to even. The formatters
 * build on two helpers, one printing the magnitude with four decimals and one rounding it to
 * cents, and each formatter then adds a sign or brackets.
 */
#include "support/Money.h"

#include "support/IntText.h"

#include <cstdio>
#include <limits>

namespace {

// The magnitude in unsigned arithmetic, so that the most negative value does not overflow.
unsigned long long Magnitude(TMoney v) {
    // Negating in unsigned arithmetic wraps, so the most negative value yields exactly 2^63.
    return v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
}

// Magnitude as "<whole>.<4 decimals>".
std::string Unsigned4(TMoney v, bool& negative) {
    negative = v < 0;
    const unsigned long long mag = Magnitude(v);
    std::string frac = std::to_string(mag % MoneyScale);
    // Pads the remainder to four places: 10050 units give "1.0050".
    frac.insert(0, 4 - frac.size(), '0');
    return std::to_string(mag / MoneyScale) + "." + frac;
}

// Magnitude rounded to whole cents (halves away from zero) as "<whole>.<2 decimals>"; no overflow for
// any value.
std::string Unsigned2(TMoney v) {
    // Adding half a cent before dividing rounds the magnitude away from zero: 12350 units give 124
    // cents, "1.24".
    const unsigned long long cents = (Magnitude(v) + MoneyCent / 2) / MoneyCent;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%02llu", cents / 100, cents % 100);
    return buf;
}

} // namespace

bool ParseMoney(std::string_view Text, TMoney& Amount, TMoneySign Sign) {
    std::size_t i = 0;
    bool negative = false;
    if (Sign == TMoneySign::Signed && i < Text.size() && (Text[i] == '-' || Text[i] == '+'))
        negative = Text[i++] == '-';
    // The magnitude in units, kept within what TMoney can take for this sign.
    const unsigned long long limit =
        static_cast<unsigned long long>(std::numeric_limits<TMoney>::max()) + (negative ? 1 : 0);
    unsigned long long units = 0;
    std::size_t digits = 0;
    for (; i < Text.size() && IsAsciiDigit(Text[i]); ++i, ++digits) {
        const unsigned digit = static_cast<unsigned>(Text[i] - '0');
        // Keeps units*10+digit within the whole dollars of limit, so multiplying by MoneyScale
        // cannot pass it; for a negative text the limit is one larger.
        if (units > (limit / MoneyScale - digit) / 10)
            return false;
        units = units * 10 + digit;
    }
    units *= MoneyScale;
    std::size_t decimals = 0;
    bool roundUp = false;
    if (i < Text.size() && Text[i] == '.') {
        ++i;
        unsigned long long frac = 0;
        bool half = false, aboveHalf = false;
        for (; i < Text.size() && IsAsciiDigit(Text[i]); ++i, ++decimals) {
            const char c = Text[i];
            if (decimals < 4)
                frac = frac * 10 + static_cast<unsigned>(c - '0');
            else if (decimals == 4) {
                half = c == '5';
                aboveHalf = c > '5';
            } else if (half && c != '0') {
                aboveHalf = true;
            }
        }
        for (std::size_t k = decimals; k < 4; ++k)
            frac *= 10;
        units += frac;
        // An exact half goes to the even neighbour: "2.34565" stays 23456, while "2.34575" becomes
        // 23458.
        roundUp = aboveHalf || (half && !aboveHalf && units % 2 == 1);
    }
    // Refuses trailing text, or a text with no digit at all ("." or "-"), before Amount is
    // touched.
    if (i != Text.size() || digits + decimals == 0)
        return false;
    if (roundUp)
        ++units;
    if (units > limit)
        return false;
    Amount = negative ? static_cast<TMoney>(0ULL - units) : static_cast<TMoney>(units);
    return true;
}

std::string FormatMoney2(TMoney Amount) {
    return (Amount < 0 ? "-" : "") + Unsigned2(Amount);
}

std::string FormatCurrency(TMoney Amount) {
    const std::string plain = Unsigned2(Amount);
    const std::string whole = plain.substr(0, plain.size() - 3);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes where a multiple of three digits remains: "1234567" becomes "1,234,567".
        if (i > 0 && (whole.size() - i) % 3 == 0)
            grouped += ',';
        grouped += whole[i];
    }
    const std::string s = "$" + grouped + plain.substr(plain.size() - 3);
    return Amount < 0 ? "(" + s + ")" : s;
}

std::string DecimalText(TMoney Value) {
    bool negative = false;
    const std::string s = Unsigned4(Value, negative);
    return negative ? "-" + s : s;
}

std::string GeneralText(TMoney Value) {
    bool negative = false;
    std::string s = Unsigned4(Value, negative);
    // Trailing zeros go first, then a bare point: "5.0000" becomes "5".
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return (negative && Value != 0) ? "-" + s : s;
}

TMoney RoundToCents(TMoney Value) {
    // Division truncates toward zero, so -150 units give rest -50 and down -100, which rounds to
    // -200.
    const TMoney rest = Value % MoneyCent; // carries the sign of Value
    const TMoney down = Value - rest;
    if (rest >= MoneyCent / 2)
        return down + MoneyCent;
    if (rest <= -MoneyCent / 2)
        return down - MoneyCent;
    return down;
}

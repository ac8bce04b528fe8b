#pragma once
// Money is a 64-bit integer of 1/10000 units, end to end.
#include <cstdint>
#include <string>
#include <string_view>

using TMoney = std::int64_t;
constexpr TMoney MoneyScale = 10000; // units per dollar
constexpr TMoney MoneyCent = 100;    // units per cent

// Whether a money text may carry a sign: a host's amount may not, a database value may.
enum class TMoneySign { Unsigned, Signed };

// The one reading of money text: with TMoneySign::Signed one leading "-" or "+"; then decimal digits
// with an optional "." ("12", "12.5", ".5", "5."), at least one digit. Digits past the fourth decimal
// round to whole units, halves to the even neighbour. False (Amount untouched) for anything else:
// blanks, an exponent, a comma, a second sign, or a value outside TMoney.
bool ParseMoney(std::string_view Text, TMoney& Amount, TMoneySign Sign);

// The largest amount a host may ask for: the ticket value code carries at most 99999.99.
constexpr TMoney MaxHostAmount = 100000 * MoneyScale - 1;

// The largest magnitude of an amount read from the database (14 whole digits): the sum or the
// difference of two such amounts still fits TMoney.
constexpr TMoney MaxStoredMoney = TMoney(100000000000000) * MoneyScale - 1;

// The amount with two decimals and ".", as "%.2f" prints it (halves away from zero); any value.
std::string FormatMoney2(TMoney Amount);

// The amount in the currency format of receipts and traces: "$1,234.56", negatives in brackets; any
// value.
std::string FormatCurrency(TMoney Amount);

// Money as decimal text with four decimals ("12.3400", "-0.0100").
std::string DecimalText(TMoney Value);

// Money in general form: no trailing zeros, no trailing point ("12.34", "5", "0", "-0.5").
std::string GeneralText(TMoney Value);

// Money rounded to whole cents, halves away from zero.
TMoney RoundToCents(TMoney Value);

#pragma once
// Money is a 64-bit integer of 1/10000 units, end to end.
#include <cstdint>
#include <string>

using TMoney = std::int64_t;
constexpr TMoney MoneyScale = 10000;  // units per dollar
constexpr TMoney MoneyCent = 100;     // units per cent

// Reads a host's amount: a plain decimal number with "." ("12", "12.5", ".5"), at most 99999.9999...,
// rounded to whole units with halves to the even neighbour. False for anything else: a sign, an
// exponent, blanks, a comma, no digits, or an amount of 100000.00 or more.
bool ParseMoneyText(const std::string& Text, TMoney& Amount);

// The amount with two decimals and ".", as "%.2f" prints it (halves away from zero).
std::string FormatMoney2(TMoney Amount);

// The amount in the currency format of receipts and traces: "$1,234.56", negatives in brackets.
std::string FormatCurrency(TMoney Amount);

#pragma once
// Money is a 64-bit integer of 1/10000 units, end to end.
#include <cstdint>

using TMoney = std::int64_t;
constexpr TMoney MoneyScale = 10000;  // units per dollar
constexpr TMoney MoneyCent = 100;     // units per cent

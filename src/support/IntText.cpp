/*
 * Reads a decimal integer from text: Parse checks the trimmed text against the target type's range
 * in 64-bit arithmetic, ParseAs supplies that range for each width and stores a value only on
 * success, and StrToInt raises EIntText on failure.
 */
#include "support/IntText.h"

#include "support/TovyText.h"

#include <limits>

namespace {

// Reads into the widest type, then narrows; Min and Max are the target's range.
TIntTextError Parse(std::string_view Whole, std::int64_t Min, std::int64_t Max, std::int64_t& Value) {
    const std::string text = Trim(std::string(Whole));
    std::size_t b = 0;
    const std::size_t e = text.size();
    // Text of nothing but blanks is Empty, while a lone sign such as "-" is NotANumber.
    if (b == e)
        return TIntTextError::Empty;
    bool negative = false;
    if (text[b] == '-' || text[b] == '+')
        negative = text[b++] == '-';
    if (b == e)
        return TIntTextError::NotANumber;
    // Accumulated as a negative number: the most negative value has no positive twin.
    const std::int64_t limit = negative ? Min : -Max;
    std::int64_t v = 0;
    bool overflow = false;
    for (std::size_t i = b; i < e; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return TIntTextError::NotANumber;
        const int digit = c - '0';
        // Tested before multiplying so v itself never overflows; for int32 "2147483648" the limit
        // is -2147483647, and at the last digit -214748364 < (-2147483647 + 8) / 10 = -214748363,
        // so it is out of range, while "-2147483648" with limit -2147483648 passes.
        if (v < (limit + digit) / 10)
            overflow = true; // keep looking: a later non-digit makes it "not a number"
        else
            v = v * 10 - digit;
    }
    if (overflow)
        return TIntTextError::OutOfRange;
    Value = negative ? v : -v;
    return TIntTextError::None;
}

template <typename T> bool ParseAs(std::string_view Text, T& Value, TIntTextError* Why) {
    std::int64_t v = 0;
    const TIntTextError error = Parse(Text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
    if (Why)
        *Why = error;
    if (error != TIntTextError::None)
        return false;
    // The cast loses nothing, because Parse has already kept v inside T's range.
    Value = static_cast<T>(v);
    return true;
}

} // namespace

bool ParseInt32(std::string_view Text, std::int32_t& Value, TIntTextError* Why) {
    return ParseAs(Text, Value, Why);
}

bool ParseInt64(std::string_view Text, std::int64_t& Value, TIntTextError* Why) {
    return ParseAs(Text, Value, Why);
}

EIntText::EIntText(const std::string& Text, TIntTextError Why)
    : std::invalid_argument("'" + Text + "' is not a valid integer value"), Reason(Why) {}

std::int32_t StrToInt(std::string_view Text) {
    std::int32_t v = 0;
    TIntTextError why = TIntTextError::None;
    if (!ParseInt32(Text, v, &why))
        throw EIntText(std::string(Text), why);
    return v;
}

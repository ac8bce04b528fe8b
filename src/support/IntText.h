#pragma once
// The one reading of a whole number from text, for settings, host pairs, replies and form fields.
// The rule: blanks and control characters (codes up to 32) around the number are allowed; then at
// most one sign, "-" or "+"; then one or more decimal digits; nothing else; and the value must fit the
// target type. Hexadecimal, exponents, separators and a second sign are refused.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// A decimal digit of plain ASCII, whatever the locale.
inline bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

enum class TIntTextError { None, Empty, NotANumber, OutOfRange };

// True with Value set when Text follows the rule; otherwise false, Value untouched and *Why (when
// given) says what was wrong.
bool ParseInt32(std::string_view Text, std::int32_t& Value, TIntTextError* Why = nullptr);
bool ParseInt64(std::string_view Text, std::int64_t& Value, TIntTextError* Why = nullptr);

// The conversion error of a field that must hold a whole number. what() is the message the user
// sees ("'<text>' is not a valid integer value"); Reason tells why.
class EIntText : public std::invalid_argument {
public:
    EIntText(const std::string& Text, TIntTextError Why);
    TIntTextError Reason;
};

// ParseInt32 for callers that stop at a bad number: raises EIntText.
std::int32_t StrToInt(std::string_view Text);

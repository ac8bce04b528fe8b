#include "Money.h"

#include <cstdio>

bool ParseMoneyText(const std::string& Text, TMoney& Amount) {
    size_t dot = Text.find('.');
    std::string whole = Text.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : Text.substr(dot + 1);
    if (whole.empty() && frac.empty())
        return false;
    for (char c : whole + frac)
        if (c < '0' || c > '9')
            return false;
    size_t lead = whole.find_first_not_of('0');
    whole = lead == std::string::npos ? "" : whole.substr(lead);
    if (whole.size() > 5)  // 100000 or more
        return false;

    TMoney units = whole.empty() ? 0 : std::stoll(whole) * MoneyScale;
    std::string four = (frac + "0000").substr(0, 4);
    units += std::stoll(four);
    if (frac.size() > 4) {
        std::string rest = frac.substr(4);
        bool aboveHalf = rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
        bool exactlyHalf = rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string::npos;
        if (aboveHalf || (exactlyHalf && units % 2 == 1))
            ++units;
    }
    if (units >= 100000 * MoneyScale)
        return false;
    Amount = units;
    return true;
}

std::string FormatMoney2(TMoney Amount) {
    bool negative = Amount < 0;
    TMoney a = negative ? -Amount : Amount;
    TMoney cents = (a + MoneyCent / 2) / MoneyCent;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", negative ? "-" : "", static_cast<long long>(cents / 100),
                  static_cast<long long>(cents % 100));
    return buf;
}

std::string FormatCurrency(TMoney Amount) {
    const bool negative = Amount < 0;
    std::string plain = FormatMoney2(negative ? -Amount : Amount);
    std::string whole = plain.substr(0, plain.size() - 3);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0)
            grouped += ',';
        grouped += whole[i];
    }
    std::string s = "$" + grouped + plain.substr(plain.size() - 3);
    return negative ? "(" + s + ")" : s;
}

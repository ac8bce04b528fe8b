/*
 * Implements the tagged-message scanner and the text helpers. TagPairs is the one scanner of
 * NAME=<value> text; ParseTags folds its pairs into the parallel Keys and Values lists through
 * IndexOfKey, and TTaggedMessageEnd follows the same open and close rules byte by byte. Case
 * folding touches ASCII letters only, and ParseDateTime reads fixed character positions of the
 * FormatDbDateTime layout.
 */
#include "support/TovyText.h"

#include "support/IntText.h"

#include <QDate>
#include <QDateTime>
#include <QStringDecoder>
#include <QTime>

#include <stdexcept>

namespace {

bool IsTrimmable(char c) {
    // The unsigned cast keeps bytes above 127, which are negative as plain char, from counting as
    // trimmable; tab, CR, LF and the other controls all do.
    return static_cast<unsigned char>(c) <= 32;
}

char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsTrimmable(s[b]))
        ++b;
    while (e > b && IsTrimmable(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string OneLineValue(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = ' ';
    return r;
}

std::string UpperAscii(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        c = UpperAscii(c);
    return r;
}

std::string LowerAscii(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        c = LowerAscii(c);
    return r;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    return true;
}

bool AllDigits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

namespace {

// Characters From..From+Count-1 counted from 1, cut short at the end of S (the way the fields of a
// date-time text are taken).
std::string Copy(const std::string& s, std::size_t from, std::size_t count) {
    if (from < 1 || from > s.size())
        return "";
    return s.substr(from - 1, count);
}

} // namespace

std::vector<std::pair<std::string, std::string>> TagPairs(const std::string& S, bool TrimValues) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string name, value;
    bool inValue = false;
    bool braces = false;
    for (char c : S) {
        // An opener met inside a value is value text, so "A={x<y}" gives value "x<y"; braces
        // remembers which closer ends the open value.
        if ((c == '<' || c == '{') && !inValue) {
            inValue = true;
            braces = (c == '{');
            continue;
        }
        // Tested whether or not a value is open: a stray closer outside a value ends a pair too.
        if ((c == '>' && !braces) || (c == '}' && braces)) {
            pairs.emplace_back(UpperAscii(Trim(name)), TrimValues ? Trim(value) : value);
            name.clear();
            value.clear();
            inValue = false;
            continue;
        }
        if (inValue)
            value += c;
        else if (c != '=')
            name += c;
    }
    // An unterminated value adds nothing.
    return pairs;
}

void ParseTags(std::vector<std::string>& Keys, std::vector<std::string>& Values, const std::string& S,
               bool TrimValues) {
    // Padding first keeps every index that IndexOfKey finds in Keys inside Values, even when an
    // earlier caller grew Keys alone.
    if (Values.size() < Keys.size())
        Values.resize(Keys.size());
    for (auto& [key, value] : TagPairs(S, TrimValues)) {
        int idx = IndexOfKey(Keys, key);
        if (idx < 0) {
            Keys.push_back(key);
            if (Values.size() < Keys.size())
                Values.resize(Keys.size());
            idx = static_cast<int>(Keys.size()) - 1;
        }
        // A repeated name overwrites its value in place and keeps its first position.
        Values[static_cast<std::size_t>(idx)] = std::move(value);
    }
}

// The open-value state carries from call to call, so one object must see a message's bytes in
// order; "A=<x!>!" gives true only for the last byte.
bool TTaggedMessageEnd::Add(char C) {
    if ((C == '<' || C == '{') && !inValue) {
        inValue = true;
        braces = (C == '{');
    } else if ((C == '>' && !braces) || (C == '}' && braces)) {
        inValue = false;
    } else if (C == '!' && !inValue) {
        return true;
    }
    return false;
}

std::size_t TaggedMessageEnd(const std::string& S) {
    TTaggedMessageEnd end;
    for (std::size_t i = 0; i < S.size(); ++i)
        if (end.Add(S[i]))
            return i;
    return std::string::npos;
}

int IndexOfKey(const std::vector<std::string>& Keys, const std::string& Name) {
    for (std::size_t i = 0; i < Keys.size(); ++i)
        if (SameText(Keys[i], Name))
            return static_cast<int>(i);
    return -1;
}

std::string TagValue(const std::vector<std::string>& Keys, const std::vector<std::string>& Values,
                     const std::string& Name) {
    int idx = IndexOfKey(Keys, Name);
    if (idx < 0 || static_cast<std::size_t>(idx) >= Values.size())
        return "";
    return Values[idx];
}

// Empty fields count: "a,,b" gives 3 and "," gives 2.
int CountFields(const std::string& S, char Delim) {
    if (S.empty())
        return 0;
    int n = 1;
    for (char c : S)
        if (c == Delim)
            ++n;
    return n;
}

std::string GetField(const std::string& S, int N, char Delim) {
    if (N <= 0)
        return "";
    std::string rest = S;
    // Each pass drops one field and its delimiter; once the delimiters run out the rest is empty,
    // so GetField("a,b", 3, ',') gives "" and GetField("a,b,c", 2, ',') gives "b".
    for (int i = 1; i <= N; ++i) {
        std::size_t p = rest.find(Delim);
        if (i == N)
            return p == std::string::npos ? rest : rest.substr(0, p);
        rest = p == std::string::npos ? std::string() : rest.substr(p + 1);
    }
    return "";
}

std::string ExtractPath(const std::string& S) {
    // The last separator of either kind wins: "a\b/c" gives "a\b/".
    std::size_t p = S.find_last_of("/\\");
    if (p == std::string::npos)
        return S;
    return S.substr(0, p + 1);
}

std::string PadLeft(const std::string& S, char PadChar, int Len) {
    if (Len <= 0 || S.size() >= static_cast<std::size_t>(Len))
        return S;
    return std::string(static_cast<std::size_t>(Len) - S.size(), PadChar) + S;
}

std::string RightStr(const std::string& S, int N) {
    if (N <= 0)
        return "";
    if (static_cast<std::size_t>(N) >= S.size())
        return S;
    return S.substr(S.size() - static_cast<std::size_t>(N));
}

std::string FormatDbDateTime(const QDateTime& When) {
    return When.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

QDateTime ParseDateTime(const std::string& S) {
    std::string s = S;
    const int year = StrToInt(Copy(s, 1, 4));
    const int month = StrToInt(Copy(s, 6, 2));
    const int day = StrToInt(Copy(s, 9, 2));
    // In "yyyy-mm-dd h:nn:ss" the colon stands at index 12; a "0" put before the hour moves the
    // minutes and seconds to the positions read below.
    if (s.size() >= 13 && s[12] == ':')
        s = s.substr(0, 11) + "0" + s.substr(11); // one-digit hour
    int hour = StrToInt(Copy(s, 12, 2));
    const int minute = StrToInt(Copy(s, 15, 2));
    const int second = StrToInt(Copy(s, 18, 2));
    // Index 20 is the character after the seconds and their space: "01:30:00 PM" gives hour 13,
    // "12:05:00 AM" gives 0, and "12:05:00 PM" stays 12.
    if (s.size() > 20) {
        const char mark = UpperAscii(s[20]);
        if (mark == 'P' && hour < 12)
            hour += 12;
        else if (mark == 'A' && hour == 12)
            hour = 0;
    }
    const QDate date(year, month, day);
    // Years below 1 are refused, as is any day QDate rejects, such as a 31st in a 30-day month.
    if (year < 1 || !date.isValid())
        throw std::invalid_argument("Invalid argument to date encode");
    if (hour < 0 || minute < 0 || second < 0 || hour > 23 || minute > 59 || second > 59)
        throw std::invalid_argument("Invalid argument to time encode");
    return QDateTime(date, QTime(hour, minute, second));
}

std::string TextAsUtf8(const std::string& Bytes) {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString decoded = utf8(QByteArrayView(Bytes.data(), static_cast<qsizetype>(Bytes.size())));
    // One invalid sequence anywhere sends the whole text through the fallback, so valid multibyte
    // characters elsewhere in it are then read byte by byte too.
    if (!utf8.hasError())
        return Bytes;
    // Windows-1252 is Latin-1 but for 0x80..0x9F; its five unassigned codes stay as they are.
    static const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    QString text;
    text.reserve(static_cast<qsizetype>(Bytes.size()));
    for (char ch : Bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Other bytes keep their own value as code point: byte 0xE9 becomes U+00E9, stored as two
        // UTF-8 bytes.
        text += QChar(c >= 0x80 && c <= 0x9F ? high[c - 0x80] : char16_t(c));
    }
    return text.toStdString();
}

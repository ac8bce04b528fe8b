/*
 * Encodes and checks a ticket's track 2 value code, and computes the ticket hashes.
 * EncodeTicketTrack2 builds 16 plain digits (cents, ticket, date) and adds the 16-digit device key
 * to them digit by digit, modulo 10. Four check digits protect them, and these also carry the
 * amount's ten-thousands. CheckedBody, Unmix and CheckDigits undo and recompute this for
 * CheckTrack2 and DecodeTicketTrack2. The hashes are MD5 over text with a fixed mixin, computed
 * through OpenSSL's EVP interface.
 */
#include "support/TovyTicket.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "support/HashMixins.h"
#include "support/IntText.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

namespace {

constexpr std::size_t KeyDigits = 16;
// The value code carries the amount's ten-thousands of dollars in one check digit.
constexpr TMoney TrackAmountLimit = TMoney(100000) * MoneyScale;

int Digit(char c) {
    return c - '0';
}

bool AllDigits(const std::string& s, std::size_t from, std::size_t count) {
    return from + count <= s.size() && (count == 0 || ::AllDigits(std::string_view(s).substr(from, count)));
}

bool KeyUsable(const std::string& key) {
    return AllDigits(key, 0, KeyDigits);
}

std::string Format0(long long v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld", width, v);
    return buf;
}

std::string Last(const std::string& s, std::size_t n) {
    return s.size() <= n ? s : s.substr(s.size() - n);
}

// Four check digits of a check value: its first 4 decimal characters mixed with key digits 13-16.
std::string CheckDigits(int v, const std::string& key) {
    // Four characters suffice because v stays below 10000: at most 9 * 1001 + 16 * 9 = 9153.
    const std::string t = Format0(v, 4);
    std::string c(4, '0');
    for (int j = 0; j < 4; ++j)
        c[j] = static_cast<char>('0' + (Digit(t[j]) + Digit(key[12 + j])) % 10);
    return c;
}

// Unmixes the plain digits of a track body (no ";") and reads the ten-thousands of dollars from the
// first check digit. The caller has checked the body's form.
struct DecodedBody {
    std::string plain; // P1..P16
    int tenThousands = 0;
    int digitSum = 0;
};

DecodedBody Unmix(const std::string& body, const std::string& key) {
    DecodedBody d;
    d.plain.resize(16);
    for (std::size_t i = 0; i < 16; ++i) {
        // Subtraction undoes the mixing, with + 10 keeping it non-negative: a mixed 2 under key
        // digit 5 gives (2 - 5 + 10) % 10 = 7.
        const int p = (Digit(body[21 + i]) - Digit(key[i]) + 10) % 10;
        d.plain[i] = static_cast<char>('0' + p);
        d.digitSum += p;
    }
    // The first check digit is the thousands digit of v mixed with key digit 13. Since v = T *
    // 1001 + a digit sum of at most 144, that thousands digit is T itself: 1 * 1001 + 60 = 1061.
    d.tenThousands = (Digit(body[12]) - Digit(key[12]) + 10) % 10;
    return d;
}

// The track without its start sentinel, checked for the characters that are read back.
std::string CheckedBody(const std::string& track, const std::string& key) {
    std::string body = (!track.empty() && track[0] == ';') ? track.substr(1) : track;
    if (!KeyUsable(key))
        throw ETicketCodeError("Device key is not 16 digits");
    // Body positions: 0-5 a fixed prefix, 6-11 the ticket, 12-15 the check digits, 16 the "=",
    // 17-20 the time, 21-36 the mixed digits. Only the check and mixed digits must be digits, and
    // the time is not read back.
    if (body.size() < 37 || !AllDigits(body, 12, 4) || !AllDigits(body, 21, 16))
        throw ETicketCodeError("Malformed track 2 value code");
    return body;
}

std::string HexLower(const unsigned char* p, unsigned int n) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (unsigned int i = 0; i < n; ++i) {
        s += hex[p[i] >> 4];
        s += hex[p[i] & 0x0F];
    }
    return s;
}

std::string UpperHex(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Whole cents of an amount, halves to even.
long long CentsHalfEven(TMoney amount) {
    const bool neg = amount < 0;
    // Magnitude in unsigned arithmetic so that the most negative value does not overflow.
    const std::uint64_t mag = neg ? std::uint64_t(0) - static_cast<std::uint64_t>(amount) : amount;
    std::uint64_t cents = mag / MoneyCent;
    const std::uint64_t rest = mag % MoneyCent;
    if (rest > MoneyCent / 2 || (rest == MoneyCent / 2 && (cents & 1)))
        ++cents;
    return neg ? -static_cast<long long>(cents) : static_cast<long long>(cents);
}

} // namespace

std::string RoundMethodName(TRoundMethod Method) {
    switch (Method) {
    case rmUp:
        return "Up";
    case rmNormal:
        return "Normal";
    case rmDown:
        return "Down";
    }
    return std::to_string(static_cast<int>(Method));
}

void EncodeTicketTrack2(const std::string& TicketNo, const std::string& Key, TMoney Amount,
                        const QDateTime& When, std::string& Track) {
    if (!KeyUsable(Key))
        throw ETicketCodeError("Device key is not 16 digits");
    if (Amount < 0)
        throw ETicketCodeError("Negative amount cannot be encoded");
    if (Amount >= TrackAmountLimit)
        throw ETicketCodeError("Amount of 100000.00 or more cannot be encoded");
    // A short number is zero-padded and a long one keeps its last six digits: "42" gives "000042".
    const std::string ticket = Last("000000" + TicketNo, 6);
    if (!AllDigits(ticket, 0, 6))
        throw ETicketCodeError("Ticket number does not end in 6 digits");
    if (!When.isValid())
        throw ETicketCodeError("Invalid ticket date");

    const TMoney dollars = Amount / MoneyScale;
    // Both are whole counts with fractions of a cent dropped. The plain text keeps only the last
    // six cent digits, so 12345.67 gives "234567" and its leading 1 travels in v.
    const TMoney cents = Amount / MoneyCent;
    const std::string plain =
        Last(Format0(cents, 6), 6) + Last(ticket, 4) + When.toString(QStringLiteral("yyMMdd")).toStdString();
    // The cent and ticket digits are already known to be digits, so a plain text that is not 16
    // digits can only come from the date.
    if (plain.size() != 16 || !AllDigits(plain, 0, 16))
        throw ETicketCodeError("Invalid ticket date");

    int v = static_cast<int>(dollars / 10000) * 1001;
    for (char c : plain)
        v += Digit(c);

    std::string mixed(16, '0');
    for (std::size_t i = 0; i < 16; ++i)
        mixed[i] = static_cast<char>('0' + (Digit(plain[i]) + Digit(Key[i])) % 10);

    Track = ";111101" + ticket + CheckDigits(v, Key) + "=" +
            When.toString(QStringLiteral("HHmm")).toStdString() + mixed + "?";
}

namespace {

enum class TTrackCheck { Malformed, CheckDigitsDiffer, TicketDiffers, Verified };

TTrackCheck CheckTrack2(const std::string& Track, const std::string& Key) {
    try {
        const std::string body = CheckedBody(Track, Key);
        const DecodedBody d = Unmix(body, Key);
        if (CheckDigits(d.digitSum + d.tenThousands * 1001, Key) != body.substr(12, 4))
            return TTrackCheck::CheckDigitsDiffer;
        // The check digits do not cover the visible ticket number: its last four digits must be the
        // ones the mixed digits carry, or an edited ticket number would pass as a new ticket.
        if (body.compare(8, 4, d.plain, 6, 4) != 0)
            return TTrackCheck::TicketDiffers;
        return TTrackCheck::Verified;
    } catch (...) {
        return TTrackCheck::Malformed;
    }
}

} // namespace

bool VerifyTrack2Checksum(const std::string& Track, const std::string& Key) {
    const TTrackCheck check = CheckTrack2(Track, Key);
    // Only a malformed track or key is traced as a decoding error; both mismatch results return
    // false after the checksum labels.
    if (check == TTrackCheck::Malformed) {
        TraceWrite("Error decoding...");
        return false;
    }
    // The check digits are derived from the key: their values stay out of the trace.
    TraceWrite("Passed Checksum=");
    TraceWrite("Calculated Checksum=");
    if (check == TTrackCheck::TicketDiffers)
        TraceWrite("Ticket number does not match its value code.");
    return check == TTrackCheck::Verified;
}

bool Track2Verifies(const std::string& Track, const std::string& Key) {
    return CheckTrack2(Track, Key) == TTrackCheck::Verified;
}

void DecodeTicketTrack2(const std::string& Track, const std::string& Key, std::string& TicketNo,
                        std::string& Digits, TMoney& Amount, QDateTime& IssueDate) {
    // Raises for a malformed track or key, but compares neither the check digits nor the visible
    // ticket number.
    const std::string body = CheckedBody(Track, Key);
    const DecodedBody d = Unmix(body, Key);
    TicketNo = body.substr(6, 6);
    Digits = d.plain;
    // Ten-thousands from the check digit plus six cent digits: T = 1 and "234567" give 12345.67.
    Amount = TMoney(d.tenThousands) * 10000 * MoneyScale + TMoney(StrToInt(d.plain.substr(0, 6))) * MoneyCent;
    const QDate date(2000 + StrToInt(d.plain.substr(10, 2)), StrToInt(d.plain.substr(12, 2)),
                     StrToInt(d.plain.substr(14, 2)));
    // Only years 2000 to 2099 can come out; impossible day or month digits give the fixed fallback
    // date, and the time is always midnight.
    IssueDate = QDateTime(date.isValid() ? date : QDate(2000, 1, 1), QTime(0, 0));
}

int RoundAmount(int Cents, TRoundMethod Method, int Coin) {
    TraceWrite("Using rounding method " + RoundMethodName(Method));
    if (Coin <= 0)
        throw std::invalid_argument("Smallest coin must be at least 1 cent");
    const long long c = Cents, k = Coin;
    long long r;
    switch (Method) {
    case rmUp:
        // With Coin 5 and 1234 cents, Up gives 1235, Normal (1234 + 2) / 5 * 5 = 1235 and Down
        // 1230. Normal takes an exact half upwards: 1235 becomes 1240 with Coin 10.
        r = ((c + k - 1) / k) * k;
        break;
    case rmNormal:
        r = ((c + k / 2) / k) * k;
        break;
    case rmDown:
        r = (c / k) * k;
        break;
    default:
        return 0;
    }
    // Up or Normal can carry an amount near INT_MAX past it; the long long arithmetic lets that be
    // seen before narrowing.
    if (r < INT_MIN || r > INT_MAX)
        throw std::out_of_range("Rounded amount out of range");
    return static_cast<int>(r);
}

// The input is the ticket's last 10 characters zero-padded, the half-even cents as their last 7
// characters zero-padded, the date as yyyyMMdd, then the mixin.
std::string SecureBarcodeHash(const std::string& TicketNo, TMoney Amount, const QDateTime& When) {
    const std::string input =
        Last("0000000000" + TicketNo, 10) + Last("0000000" + std::to_string(CentsHalfEven(Amount)), 7) +
        When.toString(QStringLiteral("yyyyMMdd")).toStdString() + std::string(BarcodeMixin);
    const std::string h = UpperHex(MD5Hex(input));
    std::string result;
    // The first ten decimal digits of the 32 hex digits are kept in order and letters are skipped;
    // a hash with fewer than ten digits is padded with "0".
    for (char c : h) {
        if (IsAsciiDigit(c))
            result += c;
        if (result.size() == 10)
            break;
    }
    while (result.size() < 10)
        result += '0';
    return result;
}

std::string ShortHash16(const std::string& A, const std::string& B) {
    // The 16 hex digits are the first 8 of the 16 digest bytes.
    return UpperHex(MD5Hex(A + B + std::string(RecordMixin))).substr(0, 16);
}

std::string MD5Hex(const std::string& Data) {
    // The context is freed on every path out, the throws included.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx)
        throw EHashError("MD5: cannot create digest context");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), Data.data(), Data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16)
        throw EHashError("MD5: hashing failed");
    return HexLower(digest, len);
}

/*
 * Tests the ticket code functions. EncodeTicketTrack2 builds a 39-character track from a ticket
 * number, an amount, a date and time and a key of 16 digits; VerifyTrack2Checksum checks such a
 * track, and DecodeTicketTrack2 reads back the ticket, the plain digits, the amount and the issue
 * date. A track is ';111101', six ticket digits, four check digits, '=', the time as HHmm, sixteen
 * digits mixed with the key, and '?'. The sixteen plain digits are the amount in cents below
 * 1000000, the ticket's last four digits and the date as yyMMdd, while the amount's ten-thousands
 * digit travels in the check value instead. The remaining tests cover RoundAmount, MD5Hex, the
 * hashes built with BarcodeMixin or RecordMixin, and what the trace must never hold.
 */
#include "support/TovyTicket.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestRoot.h"
#include "support/HashMixins.h"
#include "support/TraceStuff.h"

namespace {

// Each track in these tests is mixed with this key unless a test passes another; its digits at
// 0-based positions 12 to 15 also mix the check value.
const std::string Key = "1234567890123456";

QDateTime At(int y, int m, int d, int hh = 0, int mm = 0) {
    // Builds a date-time at a whole minute, with the seconds left at 0.
    return QDateTime(QDate(y, m, d), QTime(hh, mm));
}

// Dollars and cents as money (whole cents only).
constexpr TMoney Cents(long long c) {
    return c * MoneyCent;
}

std::string Encode(const std::string& ticket, TMoney amount, const QDateTime& when,
                   const std::string& key = Key) {
    std::string track;
    // Hides the encoder's out-parameter so tests can compare tracks directly; any ETicketCodeError
    // reaches the caller.
    EncodeTicketTrack2(ticket, key, amount, when, track);
    return track;
}

// A value code made straight from its definition, for plain digits the encoder cannot produce.
std::string HandMadeTrack(const std::string& ticket6, const std::string& plain, int tenThousands,
                          const std::string& key) {
    // V starts at tenThousands * 1001 and then adds every plain digit. Each mixed digit is the
    // plain digit plus the key digit at the same position, mod 10. For the worked example's plain
    // digits the sum is 40, so V is 40.
    int v = tenThousands * 1001;
    std::string mixed;
    for (int i = 0; i < 16; ++i) {
        v += plain[i] - '0';
        mixed += static_cast<char>('0' + (plain[i] - '0' + key[i] - '0') % 10);
    }
    char t[8];
    // V is printed as four digits, each added mod 10 to the key digits at positions 12 to 15. With
    // the test key and V = 0040, this yields the check digits 3496.
    std::snprintf(t, sizeof t, "%04d", v);
    std::string check;
    for (int j = 0; j < 4; ++j)
        check += static_cast<char>('0' + (t[j] - '0' + key[12 + j] - '0') % 10);
    // The four characters after '=' are fixed here instead of coming from a time, so callers
    // compare only the part before the '='.
    return ";111101" + ticket6 + check + "=1200" + mixed + "?";
}

} // namespace

TEST(TicketTrack2, WorkedExample) {
    const std::string track = Encode("5512", Cents(1234), At(2012, 8, 15, 9, 7));
    // Traced through the encoder: amount 001234, ticket 5512 and date 120815 give the plain digits
    // 0012345512120815. Their digit sum is 40, the check digits are 3496 and the mixed digits are
    // 1246802302243261, and 0907 after '=' is the time.
    EXPECT_EQ(track, ";1111010055123496=09071246802302243261?");
    EXPECT_EQ(track.size(), 39u);
    EXPECT_TRUE(VerifyTrack2Checksum(track, Key));

    std::string ticket, digits;
    TMoney amount = -1;
    QDateTime issued;
    DecodeTicketTrack2(track, Key, ticket, digits, amount, issued);
    EXPECT_EQ(ticket, "005512");
    EXPECT_EQ(digits, "0012345512120815");
    EXPECT_EQ(amount, Cents(1234));
    // Decoding gives midnight of the encoded date; the HHmm part after '=' does not set the time
    // of day.
    EXPECT_EQ(issued, At(2012, 8, 15));
}

TEST(TicketTrack2, TenThousandsTravelInFirstCheckDigit) {
    const QDateTime when = At(2012, 8, 15, 9, 7);
    const std::string track = Encode("5512", Cents(1234567), when);
    // V = 1001 + digit sum: its first character (1) mixed with key digit 13 (3).
    EXPECT_EQ(track[13], '4');
    EXPECT_TRUE(VerifyTrack2Checksum(track, Key));
    std::string ticket, digits;
    TMoney amount = 0;
    QDateTime issued;
    DecodeTicketTrack2(track.substr(1), Key, ticket, digits, amount, issued); // without ";" too
    // The plain digits keep only the amount's low six digits; the leading 1 comes back from the
    // check value.
    EXPECT_EQ(digits.substr(0, 6), "234567");
    EXPECT_EQ(amount, Cents(1234567));
}

TEST(TicketTrack2, RoundTripsAmountsDatesAndTickets) {
    const std::vector<TMoney> amounts = {0,
                                         Cents(1),
                                         Cents(99),
                                         Cents(100),
                                         Cents(1234),
                                         Cents(99999),
                                         Cents(100000),
                                         Cents(999999),
                                         Cents(1000000),
                                         Cents(1234567),
                                         Cents(5000001),
                                         Cents(9999999)};
    const std::vector<QDateTime> dates = {At(2000, 1, 1, 0, 0), At(2012, 8, 15, 23, 59),
                                          At(2024, 2, 29, 12, 0), At(2099, 12, 31, 6, 30)};
    const std::vector<std::pair<std::string, std::string>> tickets = {
        {"5512", "005512"}, {"", "000000"}, {"7", "000007"}, {"123456", "123456"}, {"9876543210", "543210"}};
    const std::vector<std::string> keys = {Key, "9081726354637281", "0000000000000000"};

    // Every combination of key, ticket, date and amount is checked for layout and round trip.
    // Tickets are left-padded with zeros to six digits or cut to their last six.
    for (const auto& key : keys)
        for (const auto& [ticketIn, ticketOut] : tickets)
            for (const auto& when : dates)
                for (TMoney amount : amounts) {
                    SCOPED_TRACE(ticketIn + " " + std::to_string(amount) + " " +
                                 when.toString(Qt::ISODate).toStdString());
                    const std::string track = Encode(ticketIn, amount, when, key);
                    ASSERT_EQ(track.size(), 39u);
                    EXPECT_EQ(track.substr(0, 7), ";111101");
                    EXPECT_EQ(track.substr(7, 6), ticketOut);
                    EXPECT_EQ(track[17], '=');
                    EXPECT_EQ(track.substr(18, 4), when.toString("HHmm").toStdString());
                    EXPECT_EQ(track.back(), '?');
                    ASSERT_TRUE(VerifyTrack2Checksum(track, key));

                    std::string ticket, digits;
                    TMoney decoded = -1;
                    QDateTime issued;
                    DecodeTicketTrack2(track, key, ticket, digits, decoded, issued);
                    EXPECT_EQ(ticket, ticketOut);
                    // Plain digits 6 to 9 are the ticket's last four digits, so only those four
                    // are carried twice.
                    EXPECT_EQ(digits.substr(6, 4), ticketOut.substr(2));
                    EXPECT_EQ(decoded, amount);
                    EXPECT_EQ(issued, QDateTime(when.date(), QTime(0, 0)));
                }
}

TEST(TicketTrack2, FractionOfACentIsTruncated) {
    const QDateTime when = At(2012, 8, 15, 9, 7);
    // An amount between whole cents is cut down before encoding, not rounded; 999999999 raw units
    // encode like the largest amount that can be carried.
    EXPECT_EQ(Encode("5512", 123490, when), Encode("5512", Cents(1234), when)); // 12.349 -> 12.34
    EXPECT_EQ(Encode("5512", 999999999, when), Encode("5512", Cents(9999999), when));
}

TEST(TicketTrack2, LongerKeyUsesItsFirst16Digits) {
    const QDateTime when = At(2012, 8, 15, 9, 7);
    // Only the first 16 key digits are used, so a longer key gives the same track and verifies it.
    EXPECT_EQ(Encode("5512", Cents(1234), when, Key + "7"), Encode("5512", Cents(1234), when, Key));
    EXPECT_TRUE(VerifyTrack2Checksum(Encode("5512", Cents(1234), when), Key + "99"));
}

TEST(TicketTrack2, AnyOneDigitChangeInCheckOrMixedDigitsFailsVerification) {
    for (TMoney amount : {Cents(1234), Cents(1234567), Cents(9999999), TMoney(0)}) {
        const std::string track = Encode("5512", amount, At(2012, 8, 15, 9, 7));
        ASSERT_TRUE(VerifyTrack2Checksum(track, Key));
        // Positions 13 to 16 are the check digits and 22 to 37 the mixed digits. Changing any
        // single one of them to any other digit breaks verification, for small, large, top and
        // zero amounts.
        std::vector<std::size_t> positions = {13, 14, 15, 16};
        for (std::size_t p = 22; p <= 37; ++p)
            positions.push_back(p);
        for (std::size_t p : positions)
            for (char d = '0'; d <= '9'; ++d) {
                if (d == track[p])
                    continue;
                std::string bad = track;
                bad[p] = d;
                EXPECT_FALSE(VerifyTrack2Checksum(bad, Key)) << "position " << p << " digit " << d;
            }
    }
}

TEST(TicketTrack2, EditedTicketNumberFailsVerification) {
    // The visible ticket's last four digits travel again in the mixed digits; its first two do not.
    for (const std::string ticket : {"5512", "123456", "9876543210"}) {
        const std::string track = Encode(ticket, Cents(1234), At(2012, 8, 15, 9, 7));
        ASSERT_TRUE(VerifyTrack2Checksum(track, Key));
        for (std::size_t p = 7; p <= 12; ++p)
            for (char d = '0'; d <= '9'; ++d) {
                if (d == track[p])
                    continue;
                std::string edited = track;
                edited[p] = d;
                // Positions 7 and 8 hold the first two of the six visible ticket digits, which
                // feed neither the sum nor the mixed digits, so editing them still verifies.
                // Positions 9 to 12 are checked against the mixed digits, so editing them fails.
                EXPECT_EQ(VerifyTrack2Checksum(edited, Key), p < 9)
                    << ticket << " position " << p << " digit " << d;
                // The verifier also accepts the track without its leading ';' and gives the same
                // answer.
                EXPECT_EQ(VerifyTrack2Checksum(edited.substr(1), Key), p < 9) << "without \";\" " << p;
            }
    }
}

TEST(TicketTrack2, WrongKeyFailsVerification) {
    const std::string track = Encode("5512", Cents(1234), At(2012, 8, 15, 9, 7));
    // Changing only the last or only the first key digit is enough to fail verification.
    EXPECT_FALSE(VerifyTrack2Checksum(track, "1234567890123457"));
    EXPECT_FALSE(VerifyTrack2Checksum(track, "2234567890123456"));
}

TEST(TicketTrack2, MalformedInputGivesFalseWithoutRaising) {
    const std::string track = Encode("5512", Cents(1234), At(2012, 8, 15, 9, 7));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", Key},
        {";", Key},
        {track.substr(0, 30), Key},                          // too short
        {track.substr(0, 14) + "x" + track.substr(15), Key}, // non-digit check digit
        {track.substr(0, 30) + "?" + track.substr(31), Key}, // non-digit mixed digit
        {track, ""},                                         // no key
        {track, "123456789012345"},                          // key too short
        {track, "12345678901234x6"},                         // key not all digits
    };
    // Wrong lengths, non-digits in the check or mixed digits, and empty, short or non-digit keys
    // all give false without throwing.
    for (const auto& [t, k] : cases) {
        bool ok = true;
        EXPECT_NO_THROW(ok = VerifyTrack2Checksum(t, k)) << t;
        EXPECT_FALSE(ok) << t;
    }
}

TEST(TicketTrack2, DecodeOfMalformedTrackRaises) {
    std::string ticket, digits;
    TMoney amount = 0;
    QDateTime issued;
    // Unlike the verifier, the decoder raises on a track that is too short or a key that is too
    // short.
    EXPECT_THROW(DecodeTicketTrack2(";1111010055", Key, ticket, digits, amount, issued), std::exception);
    const std::string track = Encode("5512", Cents(1234), At(2012, 8, 15, 9, 7));
    EXPECT_THROW(DecodeTicketTrack2(track, "12", ticket, digits, amount, issued), std::exception);
}

TEST(TicketTrack2, ImpossibleDateDecodesToFirstOfJanuary2000) {
    // Month 13: the code still verifies (the date only feeds the digit sum).
    const std::string track = HandMadeTrack("005512", "0012345512121315", 0, Key);
    ASSERT_TRUE(VerifyTrack2Checksum(track, Key));
    std::string ticket, digits;
    TMoney amount = 0;
    QDateTime issued;
    DecodeTicketTrack2(track, Key, ticket, digits, amount, issued);
    EXPECT_EQ(digits, "0012345512121315");
    EXPECT_EQ(amount, Cents(1234));
    EXPECT_EQ(issued, At(2000, 1, 1));

    // The hand-made code agrees with the encoder for a real date.
    EXPECT_EQ(HandMadeTrack("005512", "0012345512120815", 0, Key).substr(0, 17),
              Encode("5512", Cents(1234), At(2012, 8, 15, 9, 7)).substr(0, 17));
}

TEST(TicketTrack2, EncodeRefusesWhatCannotBeCarried) {
    const QDateTime when = At(2012, 8, 15, 9, 7);
    struct Case {
        const char* why;
        std::string ticket;
        TMoney amount;
        std::string key;
    };
    // Each refusal throws ETicketCodeError before the output is written, so track keeps its old
    // text. The refused inputs are a non-digit among the ticket's last six characters, an amount
    // below zero or from 100000.00 up, and a key shorter than 16 digits or holding a letter.
    const std::vector<Case> refused = {
        {"letter in last 4", "55A2", Cents(1234), Key},
        {"letter 6th from end", "X05512", Cents(1234), Key},
        {"blank in ticket", " 5512", Cents(1234), Key},
        {"negative amount", "5512", -Cents(1), Key},
        {"amount 100000.00", "5512", Cents(10000000), Key},
        {"amount 109999.99", "5512", Cents(10999999), Key},
        {"empty key", "5512", Cents(1234), ""},
        {"15-digit key", "5512", Cents(1234), Key.substr(0, 15)},
        {"letter in key", "5512", Cents(1234), "123456789012345A"},
    };
    for (const auto& c : refused) {
        std::string track = "unchanged";
        EXPECT_THROW(EncodeTicketTrack2(c.ticket, c.key, c.amount, when, track), ETicketCodeError) << c.why;
        EXPECT_EQ(track, "unchanged") << c.why;
    }
    // Only the last 6 characters of a ticket number count.
    EXPECT_EQ(Encode("X005512", Cents(1234), when), Encode("5512", Cents(1234), when));
    // 99999.99 is the largest amount the track carries.
    EXPECT_NO_THROW(Encode("5512", Cents(9999999), when));
}

TEST(RoundAmount, Table) {
    struct Case {
        int cents;
        int coin;
        int up, normal, down;
    };
    const std::vector<Case> cases = {
        {1, 5, 5, 0, 0},     {99, 25, 100, 100, 75}, {12, 25, 25, 0, 0},
        {13, 25, 25, 25, 0}, {0, 25, 0, 0, 0},       {50, 25, 50, 50, 50},
        {37, 1, 37, 37, 37}, {15, 10, 20, 20, 10},   {-7, 5, 0, -5, -5}, // division truncates toward zero
    };
    // Up gives the next multiple of coin, Down the one below, and Normal the nearest, with a half
    // going up. For example, 99 with coin 25 gives 100, 100 and 75; 13 gives 25, 25 and 0; 12
    // gives 25, 0 and 0.
    for (const auto& c : cases) {
        EXPECT_EQ(RoundAmount(c.cents, rmUp, c.coin), c.up) << c.cents << "/" << c.coin;
        EXPECT_EQ(RoundAmount(c.cents, rmNormal, c.coin), c.normal) << c.cents << "/" << c.coin;
        EXPECT_EQ(RoundAmount(c.cents, rmDown, c.coin), c.down) << c.cents << "/" << c.coin;
    }
    // A method value outside the three named ones gives 0.
    EXPECT_EQ(RoundAmount(99, static_cast<TRoundMethod>(3), 25), 0);
}

TEST(RoundAmount, CoinOfZeroOrLessRaises) {
    for (TRoundMethod m : {rmUp, rmNormal, rmDown}) {
        // A coin of zero or less raises std::invalid_argument.
        EXPECT_THROW(RoundAmount(99, m, 0), std::invalid_argument);
        EXPECT_THROW(RoundAmount(99, m, -5), std::invalid_argument);
    }
}

TEST(RoundAmount, MethodNames) {
    EXPECT_EQ(RoundMethodName(rmUp), "Up");
    EXPECT_EQ(RoundMethodName(rmNormal), "Normal");
    EXPECT_EQ(RoundMethodName(rmDown), "Down");
    // The enum's numbers are fixed: 0 for Up and 2 for Down.
    EXPECT_EQ(static_cast<int>(rmUp), 0);
    EXPECT_EQ(static_cast<int>(rmDown), 2);
}

TEST(MD5Hex, Rfc1321Vectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // MD5Hex gives the digest as 32 lower-case hex characters.
    for (const auto& [in, out] : vectors)
        EXPECT_EQ(MD5Hex(in), out) << in;
    // Bytes, not characters: an embedded NUL and high bytes are hashed as they are.
    EXPECT_NE(MD5Hex(std::string("a\0b", 3)), MD5Hex("ab"));
}

TEST(SecureBarcodeHash, IsTheFirstTenDigitsOfTheMixedInputsHash) {
    // The hash input is the ticket padded to ten digits, the amount in cents padded to seven, the
    // date as yyyyMMdd, and BarcodeMixin. The result keeps the first ten decimal digits of the hex
    // digest, in order, and pads with '0' when fewer than ten appear.
    const std::string input = "0000005512" + std::string("0001234") + "20120815" + std::string(BarcodeMixin);
    std::string want;
    for (char c : MD5Hex(input))
        if (c >= '0' && c <= '9' && want.size() < 10)
            want += c;
    while (want.size() < 10)
        want += '0';
    EXPECT_EQ(SecureBarcodeHash("5512", Cents(1234), At(2012, 8, 15, 9, 7)), want);
}

TEST(SecureBarcodeHash, AlwaysTenDigits) {
    const QDateTime when = At(2012, 8, 15, 9, 7);
    for (int i = 0; i < 300; ++i) {
        const std::string h = SecureBarcodeHash(std::to_string(i * 7919), Cents(i * 137), when.addDays(i));
        ASSERT_EQ(h.size(), 10u);
        for (char c : h)
            ASSERT_TRUE(c >= '0' && c <= '9') << h;
    }
    // A ticket and an amount longer than their padded widths still give ten digits.
    EXPECT_EQ(SecureBarcodeHash("123456789012345", Cents(123456789), when).size(), 10u);
}

TEST(SecureBarcodeHash, RoundsToWholeCentsHalvesToEven) {
    const QDateTime when = At(2012, 8, 15, 9, 7);
    auto h = [&](TMoney amount) { return SecureBarcodeHash("5512", amount, when); };
    // Amounts are rounded to whole cents, half to even, before hashing: 12.345 goes down to 12.34
    // and 12.355 up to 12.36. The track encoder instead cuts fractions off.
    EXPECT_EQ(h(123450), h(Cents(1234))); // 12.345 -> 12.34
    EXPECT_EQ(h(123550), h(Cents(1236))); // 12.355 -> 12.36
    EXPECT_EQ(h(123490), h(Cents(1235))); // 12.349 -> 12.35
    EXPECT_EQ(h(123451), h(Cents(1235))); // just past the half
    EXPECT_NE(h(123450), h(Cents(1235)));
    EXPECT_NE(h(Cents(1234)), h(Cents(1235)));
    // Ticket and date are part of the input; the time of day is not.
    EXPECT_NE(SecureBarcodeHash("5513", Cents(1234), when), h(Cents(1234)));
    EXPECT_NE(SecureBarcodeHash("5512", Cents(1234), when.addDays(1)), h(Cents(1234)));
    // Only the date goes into the input, so a later time on the same day gives the same hash.
    EXPECT_EQ(SecureBarcodeHash("5512", Cents(1234), At(2012, 8, 15, 23, 59)), h(Cents(1234)));
}

TEST(ShortHash16, SixteenUpperHexOfTheMixedInput) {
    const std::string a = "0123456789", b = Key;
    // The expected hash is the first 16 hex characters of MD5 over a, b and RecordMixin,
    // upper-cased.
    std::string want = MD5Hex(a + b + std::string(RecordMixin)).substr(0, 16);
    for (char& c : want)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ShortHash16(a, b), want);
    EXPECT_EQ(ShortHash16(a, b).size(), 16u);
    EXPECT_NE(ShortHash16(a, b), ShortHash16(a, "1234567890123457"));
    // The record mix-in differs from the barcode mix-in.
    EXPECT_NE(want, MD5Hex(a + b + std::string(BarcodeMixin)).substr(0, 16));
}

TEST(TicketTrace, NoKeyDigitsOrHashInputReachTheTrace) {
    TestRoot root;
    // The trace goes to /ticket.txt under the test root; each call below runs once so that its
    // trace lines can be searched.
    StartTrace(root.at("/ticket"), "");
    const QDateTime when = At(2012, 8, 15, 9, 7);
    const std::string track = Encode("5512", Cents(1234), when);
    ASSERT_TRUE(VerifyTrack2Checksum(track, Key));
    std::string bad = track;
    // Changing the first check digit makes verification fail.
    bad[13] = bad[13] == '0' ? '1' : '0';
    EXPECT_FALSE(VerifyTrack2Checksum(bad, Key));
    EXPECT_FALSE(VerifyTrack2Checksum("garbage", Key));
    std::string ticket, digits;
    TMoney amount = 0;
    QDateTime issued;
    DecodeTicketTrack2(track, Key, ticket, digits, amount, issued);
    const std::string barcode = SecureBarcodeHash("5512", Cents(1234), when);
    ShortHash16(barcode, Key);
    RoundAmount(99, rmNormal, 25);

    const std::string trace = root.read("/ticket.txt");
    ASSERT_FALSE(trace.empty());
    EXPECT_NE(trace.find("Error decoding..."), std::string::npos);
    EXPECT_NE(trace.find("Using rounding method Normal"), std::string::npos);
    // None of the key, the key's check digits, the check and mixed digits of either track, the
    // plain digits, the barcode or the mix-ins may appear anywhere in the trace.
    for (const std::string& secret :
         {Key, Key.substr(12, 4), track.substr(13, 4), bad.substr(13, 4), track.substr(22, 16), digits,
          barcode, std::string(BarcodeMixin), std::string(RecordMixin)})
        EXPECT_EQ(trace.find(secret), std::string::npos) << "trace holds " << secret;
    // The checksum lines are written but their values are left empty, so each prefix is followed
    // directly by CRLF.
    for (const char* prefix : {"Passed Checksum=", "Calculated Checksum="}) {
        std::size_t p = trace.find(prefix);
        ASSERT_NE(p, std::string::npos);
        EXPECT_EQ(trace.substr(p + std::string(prefix).size(), 2), "\r\n") << prefix;
    }
}

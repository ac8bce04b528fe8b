#pragma once
// The ticket value code on card track 2, the rounding of change to the smallest coin, and the barcode
// and record hashes. Stateless; safe on any thread. Neither the device key, nor the plain or mixed
// digits, nor any hash input is ever written to the trace.
//
// Track-2 value code (39 characters):
//   ";111101" + last 6 ticket characters + 4 check digits + "=" + "hhmm" + 16 mixed digits + "?"
// The plain digits are cents modulo 1000000 (6), the ticket's last 4 characters (4) and "yymmdd" (6);
// each is mixed with the matching key digit (mod 10). The check digits carry the digit sum plus
// 1001 x the amount's ten-thousands of dollars, mixed with key digits 13-16. Amounts below 100000.00
// are carried exactly; whole cents are taken by truncation.
#include <QDateTime>

#include <stdexcept>
#include <string>

#include "support/Money.h"

// Bad input to the value code (raised before any code is made).
class ETicketCodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The MD5 primitive failed.
class EHashError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stored as the ordinal in the settings key RoundMethod.
enum TRoundMethod : int { rmUp = 0, rmNormal = 1, rmDown = 2 };

// "Up", "Normal", "Down"; the ordinal in decimal for any other value.
std::string RoundMethodName(TRoundMethod Method);

// Makes the value code. Raises ETicketCodeError when one of the ticket number's last 6 characters
// (after padding with "0" to 6) is not a digit, when the amount is negative or 100000.00 or more, or
// when the key does not begin with 16 decimal digits (only those 16 count). Track is set only on
// success.
void EncodeTicketTrack2(const std::string& TicketNo, const std::string& Key, TMoney Amount,
                        const QDateTime& When, std::string& Track);

// True when the check digits of Track (with or without its leading ";") match its mixed digits under
// Key and the last four digits of its visible ticket number are those its mixed digits carry. Never
// raises: any malformed track or key traces "Error decoding..." and gives false.
bool VerifyTrack2Checksum(const std::string& Track, const std::string& Key);

// The same test without a word to the trace, for use while a trace line is being made.
bool Track2Verifies(const std::string& Track, const std::string& Key);

// Reads a value code (with or without its leading ";"): the 6 ticket characters, the 16 plain digits,
// the amount (exact, below 100000.00) and the issue date (midnight; 1 January 2000 when the digits name
// no real date). Callers decode only a track that verified; malformed input raises ETicketCodeError.
void DecodeTicketTrack2(const std::string& Track, const std::string& Key, std::string& TicketNo,
                        std::string& Digits, TMoney& Amount, QDateTime& IssueDate);

// Cents rounded to a multiple of Coin (cents) by Method: up, to nearest (half up) or down, with
// division truncating toward zero; 0 for an unknown method. Traces the method used. Raises
// std::invalid_argument when Coin <= 0 and std::out_of_range when the result does not fit an int.
int RoundAmount(int Cents, TRoundMethod Method, int Coin);

// The 10-digit barcode hash of a ticket: the first 10 decimal digits of the upper-cased MD5 of
// ticket (10, zero-padded) + cents (7, zero-padded; the amount rounded to whole cents, halves to
// even) + "yyyymmdd" + the barcode mix-in; "0"-padded to 10. Raises EHashError when MD5 fails.
std::string SecureBarcodeHash(const std::string& TicketNo, TMoney Amount, const QDateTime& When);

// The 16-character upper-case hexadecimal record hash of A + B + the record mix-in. Raises EHashError
// when MD5 fails.
std::string ShortHash16(const std::string& A, const std::string& B);

// RFC 1321 MD5 of Data's bytes as 32 lower-case hexadecimal characters. Raises EHashError on failure.
std::string MD5Hex(const std::string& Data);

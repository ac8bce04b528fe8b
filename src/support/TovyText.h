#pragma once
// Tagged messages and the small text helpers shared by every program. All routines are stateless and
// safe on any thread. Text is single-byte (std::string); date-times are local QDateTime.
//
// A tagged message is a run of pairs NAME=<value> or NAME={value}; the brace form lets a value hold
// "<" and ">". Names are trimmed and upper-cased (ASCII letters), a repeated name keeps its first
// position and its last value, and the sender's closing "!" is an ordinary character to the parser.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QDateTime;

// Adds the pairs of S to the parallel lists Keys and Values (Values[i] belongs to Keys[i]). Keys may
// already hold names from an earlier call: Values is first padded to Keys' length and nothing is
// removed. Values are trimmed (characters up to code 32 at both ends) unless TrimValues is false; the
// untrimmed form is for replies whose text values may begin or end with blanks. Never fails.
void ParseTags(std::vector<std::string>& Keys, std::vector<std::string>& Values, const std::string& S,
               bool TrimValues = true);

// Every pair of S in the order it stands, a repeated name as often as it comes: (name, value), the name
// trimmed and upper-cased, the value trimmed as by ParseTags. Never fails.
std::vector<std::pair<std::string, std::string>> TagPairs(const std::string& S, bool TrimValues = true);

// Position of the "!" that ends the tagged message at the start of S: the first "!" outside a value
// (a "!" inside <...> or {...} is part of the value); std::string::npos while the message is
// incomplete. Values open and close as ParseTags reads them.
std::size_t TaggedMessageEnd(const std::string& S);

// The same test for a message read byte by byte: Add gives true for the byte that ends the message.
class TTaggedMessageEnd {
public:
    bool Add(char C);

private:
    bool inValue = false;
    bool braces = false;
};

// S without blanks and control characters (codes up to 32) at either end.
std::string Trim(const std::string& S);

// S with every control character (codes below 32, and 127) replaced by a blank: a value sent on a
// line of its own stays on that line, and nothing in it can start another.
std::string OneLineValue(const std::string& S);

// S with its ASCII letters upper-cased; other bytes unchanged.
std::string UpperAscii(const std::string& S);

// S with its ASCII letters lower-cased; other bytes unchanged.
std::string LowerAscii(const std::string& S);

// A and B are equal but for the case of ASCII letters.
bool SameText(std::string_view A, std::string_view B);

// S is not empty and holds the digits 0 to 9 only.
bool AllDigits(std::string_view S);

// Index of Name in Keys, compared without regard to ASCII case; -1 when absent.
int IndexOfKey(const std::vector<std::string>& Keys, const std::string& Name);

// The value stored for Name (looked up as IndexOfKey does); "" when absent.
std::string TagValue(const std::vector<std::string>& Keys, const std::vector<std::string>& Values,
                     const std::string& Name);

// Number of Delim-separated fields: 0 for an empty S, else 1 + the number of Delim characters.
int CountFields(const std::string& S, char Delim);

// The N-th field of S counted from 1; "" when N <= 0 or S has fewer than N fields.
std::string GetField(const std::string& S, int N, char Delim);

// S up to and including its last path separator; S unchanged when it holds none. Both "/" and "\"
// count as separators (whichever comes last), so Linux paths and Windows-style paths from peers work.
std::string ExtractPath(const std::string& S);

// S with PadChar put in front until it is at least Len characters long.
std::string PadLeft(const std::string& S, char PadChar, int Len);

// The last N characters of S (all of S when N >= its length, "" when N <= 0).
std::string RightStr(const std::string& S, int N);

// "yyyy-mm-dd hh:nn:ss" on the 24-hour clock, as the database statements use it.
std::string FormatDbDateTime(const QDateTime& When);

// The inverse of FormatDbDateTime, read by character position; also takes a one-digit hour and a
// 12-hour clock with an AM/PM mark after the seconds. Raises std::invalid_argument when a field is not
// a number or the date or time is out of range.
QDateTime ParseDateTime(const std::string& S);

// Text from outside as the UTF-8 we keep inside: Bytes unchanged when they are valid UTF-8, else read
// as Windows-1252 (what Windows editors and older kiosks wrote) and re-encoded.
std::string TextAsUtf8(const std::string& Bytes);

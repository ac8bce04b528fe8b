#include "agents/pelvana/Barcode2d.h"

#include "devices/MagstripeLicence.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QDate>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <set>

namespace {

// The file type is looked for this far into the data: readers put a blank, a stray byte or a lost
// record separator before it, never much more.
constexpr std::size_t HeaderSearch = 32;

constexpr char SegmentTerminator = '\r';
constexpr char RecordSeparator = '\x1e';

// The Count characters of S from From (counted from 1); what S does not hold is left out.
std::string Mid(const std::string& S, std::size_t From, std::size_t Count) {
    if (From < 1 || From > S.size())
        return "";
    return S.substr(From - 1, Count);
}

// The Count characters of S from the 0-based Pos; what S does not hold is left out.
std::string At(const std::string& S, std::size_t Pos, std::size_t Count) {
    return Pos < S.size() ? S.substr(Pos, Count) : "";
}

// Only decimal digits (at least one, at most nine) make a number here: a header field that holds
// anything else is not one.
bool Digits(const std::string& S, long& Value) {
    if (S.empty() || S.size() > 9 || !AllDigits(S))
        return false;
    long v = 0;
    for (char c : S)
        v = v * 10 + (c - '0');
    Value = v;
    return true;
}

bool Upper(char C) {
    return C >= 'A' && C <= 'Z';
}

bool UpperOrDigit(char C) {
    return Upper(C) || (C >= '0' && C <= '9');
}

// Words of S split at blanks, and also at commas when Commas is set; runs count as one.
std::vector<std::string> Words(const std::string& S, bool Commas = false) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto isBreak = [&](char c) { return c == ' ' || (Commas && c == ','); };
    while (i < S.size()) {
        while (i < S.size() && isBreak(S[i]))
            ++i;
        const std::size_t start = i;
        while (i < S.size() && !isBreak(S[i]))
            ++i;
        if (i > start)
            words.push_back(S.substr(start, i - start));
    }
    return words;
}

std::string Joined(const std::vector<std::string>& Words, std::size_t From, std::size_t To) {
    std::string out;
    for (std::size_t k = From; k < To && k < Words.size(); ++k)
        out += (out.empty() ? "" : " ") + Words[k];
    return out;
}

// Field name only: licence data never goes into a trace.
void LeftEmpty(const char* Name, const char* Why) {
    TraceWrite(std::string("***") + Name + " left empty: " + Why + ".");
}

// The date rule: year-first (CCYYMMDD) when the first two characters make 19 or more, else
// month-first (MMDDCCYY); both written yyyy-mm-dd. Eight digits that make a real date in that order,
// or no date at all.
bool AamvaDate(const std::string& V, std::string& Out) {
    const std::string t = Trim(V);
    if (t.size() != 8 || !AllDigits(t))
        return false;
    const bool yearFirst = (t[0] - '0') * 10 + (t[1] - '0') >= 19;
    const std::string y = yearFirst ? t.substr(0, 4) : t.substr(4, 4);
    const std::string m = yearFirst ? t.substr(4, 2) : t.substr(0, 2);
    const std::string d = yearFirst ? t.substr(6, 2) : t.substr(2, 2);
    if (!QDate(std::stoi(y), std::stoi(m), std::stoi(d)).isValid())
        return false;
    Out = y + "-" + m + "-" + d;
    return true;
}

// Whole inches as feet and inches.
std::string FeetAndInches(long Inches) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld'%ld\"", Inches / 12, Inches % 12);
    return buf;
}

// Centimetres as feet and inches, the inches rounded to whole ones (halves to even); a value that is
// no number counts 0. The unit may follow the number ("175 cm").
std::string HeightFromCm(const std::string& V) {
    std::string t = UpperAscii(Trim(V));
    if (t.empty())
        return "";
    if (t.size() > 2 && t.compare(t.size() - 2, 2, "CM") == 0)
        t = Trim(t.substr(0, t.size() - 2));
    long cm = 0;
    if (!Digits(t, cm))
        cm = 0;
    return FeetAndInches(static_cast<long>(std::nearbyint(static_cast<double>(cm) / 2.54)));
}

// Feet and inches written out: 5'-04", 5'04", 5' 4", 5-04. Feet, the mark, the inches as two digits
// and a double quote, as the three-digit form gives them.
bool FeetInchesWritten(const std::string& T, std::string& Out) {
    if (T.size() < 3 || T[0] < '1' || T[0] > '9')
        return false;
    std::size_t i = 1;
    bool mark = false;
    while (i < T.size() && (T[i] == '\'' || T[i] == '-' || T[i] == ' ')) {
        mark = true;
        ++i;
    }
    std::size_t j = i;
    while (j < T.size() && T[j] >= '0' && T[j] <= '9')
        ++j;
    const std::string inches = T.substr(i, j - i);
    while (j < T.size() && (T[j] == '"' || T[j] == '\'' || T[j] == ' '))
        ++j;
    if (!mark || inches.empty() || inches.size() > 2 || j != T.size() || std::stol(inches) > 11)
        return false;
    Out = std::string(1, T[0]) + "'" + (inches.size() == 1 ? "0" : "") + inches + "\"";
    return true;
}

// The height element: a number and its unit ("064 IN", "175 cm"), feet and inches written out
// ("5'-04\""), or in the older layouts feet and two digits of inches ("510"). A value with a unit
// whose number cannot be read gives no height.
bool AamvaHeight(const std::string& V, std::string& Out) {
    const std::string t = UpperAscii(Trim(V));
    // An element without a value gives no height, not marks around nothing.
    if (t.empty()) {
        Out.clear();
        return true;
    }
    if (t.size() > 2 && (t.compare(t.size() - 2, 2, "IN") == 0 || t.compare(t.size() - 2, 2, "CM") == 0)) {
        long n = 0;
        if (!Digits(Trim(t.substr(0, t.size() - 2)), n))
            return false;
        Out = t.compare(t.size() - 2, 2, "IN") == 0 ? FeetAndInches(n) : HeightFromCm(std::to_string(n));
        return true;
    }
    if (FeetInchesWritten(t, Out))
        return true;
    Out = Mid(t, 1, 1) + "'" + Mid(t, 2, 2) + "\"";
    return true;
}

// The postal code without its padding: US ZIP+4 as "12345-6789"; any code that is not all digits
// (Canadian "M5H 1A1") as it stands.
std::string AamvaPostalCode(const std::string& V) {
    const std::string t = Trim(V);
    if (AllDigits(t) && t.size() > 5)
        return t.substr(0, 5) + "-" + Mid(t, 6, 4);
    return t;
}

bool IsSuffix(const std::string& Word) {
    const std::string u = UpperAscii(Word);
    return u == "JR" || u == "SR" || u == "MD" || u == "I" || u == "II" || u == "III";
}

// The name rules of a full name element, on its own three entries from position Pos (last, first,
// middle name).
void ApplyNameRules(std::vector<std::string>& Names, std::vector<std::string>& Values, std::size_t Pos) {
    std::vector<std::string> words = Words(Values[Pos]);
    if (words.size() >= 2 && Values[Pos + 1].empty()) {
        Values[Pos + 1] = words.front();
        if (IsSuffix(words.back())) {
            Names.push_back("Suffix");
            Values.push_back(words.back());
            words.pop_back();
        }
    }
    if (words.size() >= 3) {
        std::string& middle = Values[Pos + 2];
        for (std::size_t k = 1; k + 1 < words.size(); ++k) {
            if (!middle.empty())
                middle += ' ';
            middle += words[k];
        }
    }
    if (!words.empty())
        Values[Pos] = words.back();
}

// The full name element in its forms: "FIRST MIDDLE LAST SUFFIX", "LAST,FIRST MIDDLE",
// "LAST,FIRST,MIDDLE" and "LAST,FIRST,MIDDLE,SUFFIX", with blanks around the commas or a comma or
// period at the end.
void FullName(const std::string& V, std::vector<std::string>& Names, std::vector<std::string>& Values) {
    std::vector<std::string> parts;
    for (int k = 1; k <= CountFields(V, ','); ++k)
        parts.push_back(WithoutEndMarks(GetField(V, k, ',')));
    while (!parts.empty() && parts.back().empty())
        parts.pop_back();
    std::string last = parts.empty() ? "" : parts[0];
    std::string first = parts.size() > 1 ? parts[1] : "";
    std::string middle = parts.size() > 2 ? parts[2] : "";
    std::string suffix = parts.size() > 3 ? parts[3] : "";
    if (parts.size() == 2) {
        // "LAST,FIRST MIDDLE": the given names share one part.
        std::vector<std::string> given = Words(first);
        if (given.size() >= 3 && IsSuffix(given.back())) {
            suffix = given.back();
            given.pop_back();
        }
        if (given.size() >= 2) {
            first = given[0];
            middle = Joined(given, 1, given.size());
        }
    }
    const std::size_t pos = Names.size();
    Names.insert(Names.end(), {"Last Name", "First Name", "Middle Name"});
    Values.insert(Values.end(), {last, first, middle});
    if (!suffix.empty()) {
        Names.push_back("Suffix");
        Values.push_back(suffix);
    }
    ApplyNameRules(Names, Values, pos);
}

// A colour as the standard's three-letter code, with the other forms cards give it in: version 01's
// two letters, other abbreviations and the word.
struct TColour {
    const char* code;
    std::vector<std::string> forms;
};

const std::vector<TColour>& EyeColours() {
    static const std::vector<TColour> colours = {{"BLK", {"BLK", "BK", "BLACK"}},
                                                 {"BLU", {"BLU", "BL", "BLUE"}},
                                                 {"BRO", {"BRO", "BR", "BN", "BRN", "BROWN"}},
                                                 {"GRY", {"GRY", "GY", "GRAY", "GREY"}},
                                                 {"GRN", {"GRN", "GN", "GREEN"}},
                                                 {"HAZ", {"HAZ", "HZ", "HAZEL"}},
                                                 {"MAR", {"MAR", "MA", "MAROON"}},
                                                 {"PNK", {"PNK", "PK", "PINK"}},
                                                 {"DIC", {"DIC", "DI", "DICHROMATIC"}},
                                                 {"UNK", {"UNK", "UN", "UNKNOWN"}}};
    return colours;
}

const std::vector<TColour>& HairColours() {
    static const std::vector<TColour> colours = {{"BAL", {"BAL", "BA", "BALD"}},
                                                 {"BLK", {"BLK", "BK", "BLACK"}},
                                                 {"BLN", {"BLN", "BL", "BLOND", "BLONDE"}},
                                                 {"BRO", {"BRO", "BN", "BR", "BRN", "BROWN"}},
                                                 {"GRY", {"GRY", "GY", "GRAY", "GREY"}},
                                                 {"RED", {"RED", "RD", "RE"}},
                                                 {"SDY", {"SDY", "SY", "SD", "SANDY"}},
                                                 {"WHI", {"WHI", "WH", "WHITE"}},
                                                 {"UNK", {"UNK", "UN", "UNKNOWN"}}};
    return colours;
}

// The code of a colour in any of its forms; anything else as it stands.
std::string ColourCode(const std::string& V, const std::vector<TColour>& Colours) {
    const std::string u = UpperAscii(Trim(V));
    for (const TColour& c : Colours)
        for (const std::string& form : c.forms)
            if (u == form)
                return c.code;
    return V;
}

// The ids of the elements decoded here.
bool HandledId(const std::string& Id) {
    static const std::set<std::string> ids = {"DAA", "DCS", "DAC", "DAD", "DCU", "DCT", "DAG", "DAH", "DAM",
                                              "DAL", "DAI", "DAK", "DAQ", "DAJ", "DCL", "DBB", "DBA", "DBD",
                                              "DBC", "DAV", "DAU", "ZIJ", "DAW", "ZIK", "DAY", "DAZ", "ZIL"};
    return ids.count(Id) > 0;
}

// What a decoded licence gathers beyond its list of names and values.
struct TDecoded {
    std::vector<std::string> names, values;
    std::string residenceStreet;  // version 01's street of residence, for a licence without a street
    std::string givenMiddle;      // the words after the first of a given name element
    std::size_t givenFirstAt = 0; // where that element's first name stands
};

void HandleElement(const std::string& Element, TDecoded& Out) {
    std::vector<std::string>& Names = Out.names;
    std::vector<std::string>& Values = Out.values;
    std::size_t b = 0;
    while (b < Element.size() && static_cast<unsigned char>(Element[b]) <= 32)
        ++b;
    const std::string el = Element.substr(b);
    const std::string id = el.substr(0, 3);
    // Padding blanks, and the subfile's terminator or a line end after the last value, are no part of
    // a value.
    const std::string v = Trim(el.size() > 3 ? el.substr(3) : "");
    // Names, streets and cities without the commas and periods that end some of them.
    const std::string text = WithoutEndMarks(v);
    auto add = [&](const char* Name, const std::string& Value) {
        Names.push_back(Name);
        Values.push_back(Value);
    };
    auto date = [&](const char* Name) {
        std::string out;
        if (!AamvaDate(v, out))
            LeftEmpty(Name, "not a date");
        add(Name, out);
    };

    if (id == "DAA") {
        FullName(v, Names, Values);
    } else if (id == "DCS") {
        add("Last Name", text);
    } else if (id == "DAC") {
        // The current layout gives each name in an element of its own; a given name element that holds
        // two or more words holds the middle names too.
        const std::vector<std::string> words = Words(text);
        Out.givenFirstAt = Names.size();
        add("First Name", words.empty() ? "" : words[0]);
        Out.givenMiddle = Joined(words, 1, words.size());
    } else if (id == "DAD") {
        add("Middle Name", text);
    } else if (id == "DCU") {
        add("Suffix", text);
    } else if (id == "DCT") {
        const std::vector<std::string> words = Words(text, true);
        add("First Name", words.size() > 0 ? words[0] : "");
        add("Middle Name", words.size() > 1 ? words[1] : "");
    } else if (id == "DAG") {
        add("Address1", text);
    } else if (id == "DAH" || id == "DAM") {
        add("Address2", text);
    } else if (id == "DAL") {
        Out.residenceStreet = text;
    } else if (id == "DAI") {
        add("City", text);
    } else if (id == "DAK") {
        add("Zip", AamvaPostalCode(v));
    } else if (id == "DAQ") {
        add("License Number", v);
    } else if (id == "DAJ") {
        add("State", v);
    } else if (id == "DCL") {
        add("RACE", v);
    } else if (id == "DBB") {
        date("DOB");
    } else if (id == "DBA") {
        date("EXPDATE");
    } else if (id == "DBD") {
        date("ISSDATE");
    } else if (id == "DBC") {
        add("SEX", v);
    } else if (id == "DAV") {
        add("HEIGHT", HeightFromCm(v));
    } else if (id == "DAU") {
        std::string height;
        if (AamvaHeight(v, height))
            add("HEIGHT", height);
    } else if (id == "ZIJ") {
        add("HEIGHT", v.empty() ? "" : Mid(v, 1, 1) + "'" + Mid(v, 3, 2) + "\"");
    } else if (id == "DAW" || id == "ZIK") {
        add("WEIGHT", v);
    } else if (id == "DAY") {
        add("EYE COLOR", ColourCode(v, EyeColours()));
    } else if (id == "DAZ" || id == "ZIL") {
        add("HAIR COLOR", ColourCode(v, HairColours()));
    }
}

struct TDesignator {
    std::string type;
    long offset = -1; // -1: the designator's numbers are not numbers
    long length = -1;
};

// What the header of AAMVA data says, found wherever it stands near the start.
struct TAamvaHeader {
    bool found = false;     // a file type and its issuer number
    bool counted = false;   // the header gives its subfiles: a count and designators
    bool crlfLines = false; // the lines end in CR LF, the header's too
    char separator = '\n';
    long shift = 0;               // where the file type stands, less where a textbook header has it
    std::size_t issuerEnd = 0;    // the first character after the issuer number
    std::size_t subfilesFrom = 0; // the first character after the header
    bool designatorsCut = false;  // the data ends inside the designators
    std::vector<TDesignator> designators;
};

// The position of the file type ("ANSI" or "AAMVA", in capitals or not) in Data from From, beginning
// before Before; its length in Len; npos when none.
std::size_t FileTypeAt(const std::string& Data, std::size_t From, std::size_t Before, std::size_t& Len) {
    if (From >= Data.size() || Before <= From)
        return std::string::npos;
    const std::string head = UpperAscii(Data.substr(From, Before - From + 4));
    const std::size_t ansi = head.find("ANSI");
    const std::size_t aamva = head.find("AAMVA");
    const std::size_t first = std::min(ansi, aamva);
    if (first == std::string::npos || first >= Before - From)
        return std::string::npos;
    Len = aamva < ansi ? 5 : 4;
    return From + first;
}

// A designator slot: a subfile type of two capitals or digits.
bool DesignatorType(const std::string& Data, std::size_t At) {
    return At + 2 <= Data.size() && UpperOrDigit(Data[At]) && UpperOrDigit(Data[At + 1]);
}

// A whole designator: a subfile type, its offset and its length.
bool DesignatorAt(const std::string& Data, std::size_t At) {
    return At + 10 <= Data.size() && DesignatorType(Data, At) && AllDigits(Data.substr(At + 2, 8));
}

// The header whose file type is the first to begin in Data between From and Before.
TAamvaHeader ReadHeaderFrom(const std::string& Data, std::size_t From, std::size_t Before) {
    TAamvaHeader h;
    std::size_t typeLength = 0;
    const std::size_t t = FileTypeAt(Data, From, Before, typeLength);
    if (t == std::string::npos)
        return h;
    // The issuer number follows the file type, after a blank or two or none.
    std::size_t issuer = t + typeLength;
    while (issuer < Data.size() && issuer < t + typeLength + 2 && Data[issuer] == ' ')
        ++issuer;
    if (Data.size() < issuer + 6 || !AllDigits(Data.substr(issuer, 6)))
        return h;
    h.found = true;
    h.issuerEnd = issuer + 6;
    // The element separator follows the "@"; a header that lost it, or has a record separator, a
    // segment terminator or a letter there, has the usual line feed.
    const std::size_t at = t > From ? Data.rfind('@', t) : std::string::npos;
    if (at != std::string::npos && at >= From && at + 1 < t) {
        const char c = Data[at + 1];
        h.crlfLines = c == SegmentTerminator && at + 2 < t && Data[at + 2] == '\n';
        if (!UpperOrDigit(c) && (c < 'a' || c > 'z') && c != ' ' && c != RecordSeparator &&
            c != SegmentTerminator && c != '@')
            h.separator = c;
    }
    h.shift = static_cast<long>(t) - 4;
    const std::size_t afterIssuer = issuer + 6;
    h.subfilesFrom = afterIssuer;
    // Version 01 gives the subfile count after the version; later versions put the jurisdiction's
    // version between them, and so do some version 01 files; the files before the standard give no
    // version. The layout the version names is tried first: while it is still arriving, no other is
    // taken.
    const bool v01 = At(Data, afterIssuer, 2) == "01";
    const std::size_t shortCount = afterIssuer + 2, longCount = afterIssuer + 4;
    const std::size_t counts[] = {v01 ? shortCount : longCount, v01 ? longCount : shortCount, afterIssuer};
    if (Data.size() < counts[0] + 12)
        return h;
    // A layout is taken where its count is followed by a whole designator; failing that, the one the
    // version names where its count is followed by a subfile type (whose numbers are then no numbers).
    auto countOf = [&](std::size_t CountAt, bool WholeDesignator) {
        long n = 0;
        const bool fits =
            Digits(At(Data, CountAt, 2), n) && n >= 1 &&
            (WholeDesignator ? DesignatorAt(Data, CountAt + 2) : DesignatorType(Data, CountAt + 2));
        return fits ? n : 0L;
    };
    std::size_t countAt = 0;
    long n = 0;
    for (const std::size_t c : counts) {
        if ((n = countOf(c, true)) > 0) {
            countAt = c;
            break;
        }
    }
    if (n == 0 && (n = countOf(counts[0], false)) > 0)
        countAt = counts[0];
    if (n == 0)
        return h;
    h.counted = true;
    std::size_t slot = countAt + 2;
    long i = 0;
    for (; i < n && slot + 10 <= Data.size() && DesignatorType(Data, slot); ++i, slot += 10) {
        TDesignator d;
        d.type = Data.substr(slot, 2);
        long offset = 0, length = 0;
        if (Digits(Data.substr(slot + 2, 4), offset) && Digits(Data.substr(slot + 6, 4), length)) {
            d.offset = offset;
            d.length = length;
        }
        h.designators.push_back(d);
    }
    h.designatorsCut = i < n && slot + 10 > Data.size();
    h.subfilesFrom = slot;
    return h;
}

// The licence header near the start of Data. Some readers send the header twice, or a piece of it
// and then the whole: a header whose file type begins right after one found is the file's, and its
// offsets count from where it stands.
TAamvaHeader ReadHeader(const std::string& Data) {
    TAamvaHeader h = ReadHeaderFrom(Data, 0, HeaderSearch + 2);
    for (int repeated = 0; h.found && repeated < 4; ++repeated) {
        const TAamvaHeader again = ReadHeaderFrom(Data, h.issuerEnd, h.subfilesFrom + HeaderSearch);
        if (!again.found)
            break;
        h = again;
    }
    return h;
}

// An element id (a capital and two capitals or digits) begins at At.
bool ElementId(const std::string& Data, std::size_t At) {
    return At + 3 <= Data.size() && Upper(Data[At]) && UpperOrDigit(Data[At + 1]) &&
           UpperOrDigit(Data[At + 2]);
}

// Where a value stops: a separator of any kind the readers use between elements and subfiles.
bool Separator(char C, const TAamvaHeader& H) {
    return C == '\n' || C == SegmentTerminator || C == RecordSeparator || C == H.separator;
}

// The ids a run of elements that lost its separators is cut at: those decoded here and the other
// elements of the current layouts whose ids hardly stand inside a name or a street.
bool RunOnId(const std::string& Id) {
    static const std::set<std::string> others = {"DCA", "DCB", "DCD", "DCF", "DCG", "DCI", "DCJ", "DCK",
                                                 "DDA", "DDB", "DDC", "DDD", "DDE", "DDF", "DDG", "DDH",
                                                 "DDI", "DDJ", "DDK", "DDL", "DAX", "DCE"};
    return HandledId(Id) || others.count(Id) > 0;
}

// True when Text from At is its end or an element of RunOnId.
bool EndOrNextElement(const std::string& Text, std::size_t At) {
    return At == Text.size() || (ElementId(Text, At) && RunOnId(Text.substr(At, 3)));
}

// A colour in one of its forms from At, where Text ends or the next element begins after it.
bool ColourThenNext(const std::string& Text, std::size_t At, const std::vector<TColour>& Colours) {
    for (const TColour& c : Colours)
        for (const std::string& form : c.forms)
            if (Text.compare(At, form.size(), form) == 0 && EndOrNextElement(Text, At + form.size()))
                return true;
    return false;
}

// A height with its unit from At ("069 in", "175CM"), where Text ends or the next element begins after
// it.
bool HeightThenNext(const std::string& Text, std::size_t At) {
    if (At + 3 > Text.size() || !AllDigits(Text.substr(At, 3)))
        return false;
    std::size_t u = At + 3;
    if (u < Text.size() && Text[u] == ' ')
        ++u;
    const std::string unit = UpperAscii(Text.substr(u, 2));
    return (unit == "IN" || unit == "CM") && EndOrNextElement(Text, u + 2);
}

// How sure it is that an element of this id begins with Text's characters from At: Sure for a date
// of eight digits, a postal code of five digits or more, or a colour or a height with its unit that
// the end or the next element follows; Likely where the characters fit the element's values; None
// where they do not.
enum class TFit { None, Likely, Sure };

TFit ValueFits(const std::string& Id, const std::string& Text, std::size_t At) {
    auto digits = [&](std::size_t N) { return At + N <= Text.size() && AllDigits(Text.substr(At, N)); };
    auto upper = [&](std::size_t N) {
        if (At + N > Text.size())
            return false;
        for (std::size_t k = At; k < At + N; ++k)
            if (!Upper(Text[k]))
                return false;
        return true;
    };
    if (Id == "DBA" || Id == "DBB" || Id == "DBD") {
        std::string date;
        return digits(8) && AamvaDate(Text.substr(At, 8), date) ? TFit::Sure : TFit::None;
    }
    if (Id == "DAK")
        return digits(5) ? TFit::Sure : TFit::None;
    if (Id == "DAJ")
        return upper(2) ? TFit::Likely : TFit::None;
    if (Id == "DBC")
        return At < Text.size() && std::string("129MF").find(Text[At]) != std::string::npos ? TFit::Likely
                                                                                            : TFit::None;
    if (Id == "DAU" && HeightThenNext(Text, At))
        return TFit::Sure;
    if (Id == "DAU" || Id == "DAV" || Id == "DAW" || Id == "ZIJ" || Id == "ZIK")
        return digits(1) ? TFit::Likely : TFit::None;
    if (Id == "DAY" && ColourThenNext(Text, At, EyeColours()))
        return TFit::Sure;
    if ((Id == "DAZ" || Id == "ZIL") && ColourThenNext(Text, At, HairColours()))
        return TFit::Sure;
    if (Id == "DAY" || Id == "DAZ" || Id == "ZIL")
        return upper(2) ? TFit::Likely : TFit::None;
    return At < Text.size() && UpperOrDigit(Text[At]) ? TFit::Likely : TFit::None;
}

// Data that lost its separators, or whose elements have a fixed width, runs several elements into
// one. Such an element is cut only when it holds an element that cannot be a value's text (a date, a
// postal code, a colour or a height with its unit after its id: see ValueFits). It is then cut where
// an id of RunOnId stands, met for the first time, before a value that fits it, as long as no value
// is left empty (a sex is one character). Anything else is one element as it stands.
std::vector<std::string> Elements(const std::string& El) {
    bool runOn = false;
    for (std::size_t k = 3; k + 3 <= El.size() && !runOn; ++k)
        runOn = ElementId(El, k) && RunOnId(El.substr(k, 3)) &&
                ValueFits(El.substr(k, 3), El, k + 3) == TFit::Sure;
    if (!runOn)
        return {El};
    std::vector<std::size_t> cuts;
    std::set<std::string> seen{El.substr(0, 3)};
    for (std::size_t k = 4; k + 3 < El.size(); ++k) {
        const std::string id = El.substr(k, 3);
        if (ElementId(El, k) && RunOnId(id) && seen.count(id) == 0 &&
            ValueFits(id, El, k + 3) != TFit::None) {
            cuts.push_back(k);
            seen.insert(id);
        }
    }
    // From the end: a cut whose value would be empty is none (an id inside the text, as in
    // "JORDANDAD..."), and the value before it runs on to the next cut.
    std::vector<std::size_t> kept;
    std::size_t next = El.size();
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        if (next >= *it + 3 + 1) {
            kept.insert(kept.begin(), *it);
            next = *it;
        }
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t k : kept) {
        if (k < start + 4)
            continue;
        out.push_back(El.substr(start, k - start));
        start = k;
    }
    out.push_back(El.substr(start));
    return out;
}

// An element as read between two separators: where it begins in the data (its subfile type
// included), and whether a separator ended it.
struct TElementText {
    std::string text;
    std::size_t at = 0;
    bool ended = false;
};

// The elements of the data after its header, each without the padding before it and without the
// subfile type that begins a subfile. Where a subfile of the type that the header announces last
// begins, in LastTypeAt.
std::vector<TElementText> ElementTexts(const std::string& Data, const TAamvaHeader& H,
                                       std::vector<std::size_t>& LastTypeAt) {
    std::set<std::string> types{"DL", "ID"};
    for (const TDesignator& d : H.designators)
        types.insert(d.type);
    const std::string lastType = H.designators.empty() ? "" : H.designators.back().type;
    LastTypeAt.clear();
    std::vector<TElementText> out;
    for (std::size_t i = H.subfilesFrom; i < Data.size();) {
        std::size_t j = i;
        while (j < Data.size() && !Separator(Data[j], H))
            ++j;
        std::size_t b = i;
        while (b < j && static_cast<unsigned char>(Data[b]) <= 32)
            ++b;
        std::string el = Data.substr(b, j - b);
        // A header that gives no designators: its first subfile begins at the first subfile type
        // followed by an element.
        if (!H.counted && out.empty()) {
            std::size_t k = 0;
            while (k + 5 <= el.size() && !(types.count(el.substr(k, 2)) > 0 && ElementId(el, k + 2)))
                ++k;
            el = k + 5 <= el.size() ? el.substr(k) : "";
            b += k;
        }
        if (el.size() >= 5 && !HandledId(el.substr(0, 3)) && types.count(el.substr(0, 2)) > 0 &&
            ElementId(el, 2)) {
            if (el.compare(0, 2, lastType) == 0)
                LastTypeAt.push_back(b);
            el.erase(0, 2);
        }
        if (!el.empty())
            out.push_back({el, b, j < Data.size()});
        i = j + 1;
    }
    return out;
}

// The position Count bytes after From as the issuer counted them: in data whose lines end in CR LF
// (CrLf), a CR LF is the one line feed the issuer wrote.
std::size_t Advance(const std::string& Data, std::size_t From, long Count, bool CrLf) {
    std::size_t p = From;
    for (; Count > 0 && p < Data.size(); --Count)
        p += CrLf && Data[p] == SegmentTerminator && p + 1 < Data.size() && Data[p + 1] == '\n' ? 2 : 1;
    return p + static_cast<std::size_t>(std::max(Count, 0L));
}

// Where the licence ends by its header: the end of the subfile that it announces last, counted from
// where a subfile of that type begins near the announced place (offsets are often a few bytes off),
// else from the announced place itself. npos when the header announces no end.
std::size_t AnnouncedEnd(const std::string& Data, const TAamvaHeader& H,
                         const std::vector<std::size_t>& LastTypeAt) {
    if (H.designators.empty() || H.designators.back().offset < 0)
        return std::string::npos;
    const TDesignator& last = H.designators.back();
    const long announced = last.offset + H.shift;
    const std::size_t place =
        announced <= static_cast<long>(H.subfilesFrom)
            ? static_cast<std::size_t>(std::max(announced, 0L))
            : Advance(Data, H.subfilesFrom, announced - static_cast<long>(H.subfilesFrom), H.crlfLines);
    std::size_t from = place;
    std::size_t nearest = HeaderSearch + 1;
    for (const std::size_t at : LastTypeAt) {
        const std::size_t off = at > place ? at - place : place - at;
        if (off < nearest) {
            nearest = off;
            from = at;
        }
    }
    return Advance(Data, from, last.length, H.crlfLines);
}

} // namespace

bool ESeekDataComplete(const std::string& Data) {
    if (Data.empty())
        return false;
    if (Data[0] == '%')
        return std::count(Data.begin(), Data.end(), '?') >= 3;
    if (Data[0] == ';')
        return Data.find('?') != std::string::npos;
    const TAamvaHeader h = ReadHeader(Data);
    if (!h.counted || h.designatorsCut || h.designators.empty())
        return false;
    const TDesignator& last = h.designators.back();
    if (last.offset < 0)
        return false;
    return static_cast<long>(Data.size()) >= last.offset + last.length + h.shift;
}

bool ESeekDataEndsAPart(const std::string& Data) {
    if (Data.empty())
        return false;
    std::size_t e = Data.size();
    while (e > 0 && (Data[e - 1] == '\r' || Data[e - 1] == '\n'))
        --e;
    if (Data[0] == '%' || Data[0] == ';')
        return e > 0 && Data[e - 1] == '?';
    // Barcode data ends a part only past its header. There, a line feed that separates elements is no
    // end; a segment terminator, or a line feed after one or of its own kind, is. Data without a
    // licence header is taken as it is once it could no longer hold one.
    const TAamvaHeader h = ReadHeader(Data);
    if (h.found ? Data.size() <= h.subfilesFrom : Data.size() < HeaderSearch + 5)
        return false;
    // Data whose lines end in CR LF: a CR is no end of its own, and a CR LF ends an element only.
    if (h.crlfLines)
        return false;
    const char separator = h.separator;
    for (std::size_t i = e; i < Data.size(); ++i)
        if (Data[i] == SegmentTerminator || Data[i] != separator)
            return true;
    return false;
}

void ParseAamvaBarcode(const std::string& Data, std::vector<std::string>& Names,
                       std::vector<std::string>& Values) {
    Names.clear();
    Values.clear();
    const TAamvaHeader h = ReadHeader(Data);
    if (!h.found)
        return;

    std::vector<std::size_t> lastTypeAt;
    std::vector<TElementText> elements = ElementTexts(Data, h, lastTypeAt);
    const std::size_t end = AnnouncedEnd(Data, h, lastTypeAt);
    // What lies past the licence's announced end is no part of it, however much it looks like
    // elements: it never adds to the licence's fields.
    const auto past = std::find_if(elements.begin(), elements.end(), [&](const TElementText& e) {
        return end != std::string::npos && e.at >= end;
    });
    if (past != elements.end()) {
        TraceWrite("***Data past the licence's announced end dropped: from byte " + std::to_string(past->at) +
                   " of " + std::to_string(Data.size()) + ".");
        elements.erase(past, elements.end());
    }
    // The last element, when no separator ended it, may be cut: it is taken only when the data
    // reaches the end the header announces for it (less its terminator, which some readers drop).
    if (!elements.empty() && !elements.back().ended && !h.designators.empty() &&
        (end == std::string::npos || Data.size() + 1 < end)) {
        LeftEmpty("The last element", "the data ends inside it");
        elements.pop_back();
    }

    TDecoded out;
    for (const TElementText& e : elements)
        for (const std::string& el : Elements(e.text))
            HandleElement(el, out);
    std::vector<std::string>& names = out.names;
    std::vector<std::string>& values = out.values;

    // Every sex the data gives, as its letter: a later one stands where an earlier one says nothing.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != "SEX")
            continue;
        std::string& sex = values[i];
        const std::string u = UpperAscii(sex);
        // An empty value says nothing about the holder, nor does 9 ("not specified"): both are empty.
        if (u == "9")
            sex.clear();
        else if (u != "M" && u != "F" && !sex.empty())
            sex = sex[0] == '1' ? "M" : "F";
    }
    // A given name element of two words or more holds middle names: they go before those of a middle
    // name element, or after the first name when there is none.
    if (!out.givenMiddle.empty()) {
        const auto middle = std::find(names.begin(), names.end(), "Middle Name");
        if (middle == names.end()) {
            names.insert(names.begin() + static_cast<long>(out.givenFirstAt) + 1, "Middle Name");
            values.insert(values.begin() + static_cast<long>(out.givenFirstAt) + 1, out.givenMiddle);
        } else {
            std::string& value = values[static_cast<std::size_t>(middle - names.begin())];
            value = value.empty() ? out.givenMiddle : out.givenMiddle + " " + value;
        }
    }
    // Version 01 gives the street of residence where the mailing street is missing.
    if (!out.residenceStreet.empty() && std::find(names.begin(), names.end(), "Address1") == names.end()) {
        names.push_back("Address1");
        values.push_back(out.residenceStreet);
    }
    Names = std::move(names);
    Values = std::move(values);
}

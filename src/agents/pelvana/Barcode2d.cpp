#include "agents/pelvana/Barcode2d.h"

#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QDate>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The file type is looked for this far into the data: readers put a blank, a stray byte or a lost
// record separator before it, never much more.
constexpr std::size_t HeaderSearch = 32;

// A subfile is looked for this far either side of where its designator puts it: offsets are often a
// few bytes off, or count from a header that lost or gained a byte.
constexpr long SubfileSlack = 8;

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
// "LAST,FIRST,MIDDLE" and "LAST,FIRST,MIDDLE,SUFFIX", with blanks around the commas or a comma at the
// end.
void FullName(const std::string& V, std::vector<std::string>& Names, std::vector<std::string>& Values) {
    std::vector<std::string> parts;
    for (int k = 1; k <= CountFields(V, ','); ++k)
        parts.push_back(Trim(GetField(V, k, ',')));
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

void HandleElement(const std::string& Element, std::vector<std::string>& Names,
                   std::vector<std::string>& Values) {
    std::size_t b = 0;
    while (b < Element.size() && static_cast<unsigned char>(Element[b]) <= 32)
        ++b;
    const std::string el = Element.substr(b);
    const std::string id = el.substr(0, 3);
    // Padding blanks, and the subfile's terminator or a line end after the last value, are no part of
    // a value.
    const std::string v = Trim(el.size() > 3 ? el.substr(3) : "");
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
        add("Last Name", v);
    } else if (id == "DAC") {
        // The current layout gives each name in an element of its own.
        add("First Name", v);
    } else if (id == "DAD") {
        add("Middle Name", v);
    } else if (id == "DCU") {
        add("Suffix", v);
    } else if (id == "DCT") {
        const std::vector<std::string> words = Words(v, true);
        add("First Name", words.size() > 0 ? words[0] : "");
        add("Middle Name", words.size() > 1 ? words[1] : "");
    } else if (id == "DAG") {
        add("Address1", v);
    } else if (id == "DAH" || id == "DAM") {
        add("Address2", v);
    } else if (id == "DAI") {
        add("City", v);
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
        add("HEIGHT", Mid(v, 1, 1) + "'" + Mid(v, 3, 2) + "\"");
    } else if (id == "DAW" || id == "ZIK") {
        add("WEIGHT", v);
    } else if (id == "DAY") {
        add("EYE COLOR", v);
    } else if (id == "DAZ" || id == "ZIL") {
        add("HAIR COLOR", v);
    }
}

struct TDesignator {
    std::string type;
    long offset = -1; // -1: the designator's numbers are not numbers
    long length = -1;
};

// What the header of AAMVA data says, found wherever it stands near the start.
struct TAamvaHeader {
    bool found = false;
    char separator = '\n';
    long shift = 0;               // where the file type stands, less where a textbook header has it
    std::size_t subfilesFrom = 0; // the first character after the designators
    bool designatorsCut = false;  // the data ends inside the designators
    std::vector<TDesignator> designators;
};

// The position of the file type ("ANSI " or "AAMVA") near the start of Data; npos when none.
std::size_t FileTypeAt(const std::string& Data) {
    const std::string head = Data.substr(0, HeaderSearch + 5);
    const std::size_t ansi = head.find("ANSI ");
    const std::size_t aamva = head.find("AAMVA");
    return std::min(ansi, aamva);
}

// A designator slot: a subfile type of two capitals or digits.
bool DesignatorType(const std::string& Data, std::size_t At) {
    return At + 2 <= Data.size() && UpperOrDigit(Data[At]) && UpperOrDigit(Data[At + 1]);
}

TAamvaHeader ReadHeader(const std::string& Data) {
    TAamvaHeader h;
    const std::size_t t = FileTypeAt(Data);
    if (t == std::string::npos)
        return h;
    // The element separator follows the "@"; a header that lost it, or has a record separator, a
    // segment terminator or a letter there, has the usual line feed.
    const std::size_t at = Data.rfind('@', t);
    if (at != std::string::npos && at + 1 < t) {
        const char c = Data[at + 1];
        if (!UpperOrDigit(c) && (c < 'a' || c > 'z') && c != ' ' && c != RecordSeparator &&
            c != SegmentTerminator && c != '@')
            h.separator = c;
    }
    h.shift = static_cast<long>(t) - 4;
    // Version 01 gives the subfile count after the version; later versions put the jurisdiction's
    // version between them. The layout the version names is tried first, then the other.
    // The other layout is taken only when it shows a designator where this one has a count: a header
    // still arriving is not read in the wrong layout.
    const bool v01 = At(Data, t + 11, 2) == "01";
    for (int attempt = 0; attempt < 2 && !h.found; ++attempt) {
        const bool shortLayout = (attempt == 0) == v01;
        const std::size_t countAt = t + (shortLayout ? 13 : 15);
        const std::size_t from = countAt + 2;
        if (Data.size() < from + (attempt == 0 ? 0 : 2))
            return h;
        long n = 0;
        if (!Digits(Data.substr(countAt, 2), n))
            continue;
        if (n > 0 || attempt > 0) {
            if (Data.size() < from + 2)
                return h;
            if (n == 0 || !DesignatorType(Data, from))
                continue;
        }
        h.found = true;
        std::size_t slot = from;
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
    }
    return h;
}

bool ElementBoundary(const std::string& Data, std::size_t At, std::size_t From, char Separator) {
    if (At == From)
        return true;
    const char c = Data[At - 1];
    return c == Separator || c == SegmentTerminator || c == '\n';
}

// An element id (a capital and two capitals or digits) begins at At.
bool ElementId(const std::string& Data, std::size_t At) {
    return At + 3 <= Data.size() && Upper(Data[At]) && UpperOrDigit(Data[At + 1]) &&
           UpperOrDigit(Data[At + 2]);
}

// Where the elements of subfile D begin: after its two-letter type nearest to where its designator
// puts it, or right there (or, failing that, where the subfile before it ended) when the subfile
// lacks its type. Sequential is the first character after the subfile before it.
std::size_t SubfileBody(const std::string& Data, const TAamvaHeader& H, const TDesignator& D,
                        std::size_t Sequential) {
    std::size_t seq = Sequential;
    while (seq < Data.size() && (Data[seq] == SegmentTerminator || Data[seq] == '\n' || Data[seq] == ' '))
        ++seq;
    // The type, then the first element's id, right after it or after one separator or line end.
    auto typeAt = [&](std::size_t p) {
        if (p < H.subfilesFrom || p + 2 > Data.size() || Data.compare(p, 2, D.type) != 0 ||
            !ElementBoundary(Data, p, H.subfilesFrom, H.separator))
            return false;
        if (ElementId(Data, p + 2))
            return true;
        return p + 2 < Data.size() && ElementBoundary(Data, p + 3, H.subfilesFrom, H.separator) &&
               ElementId(Data, p + 3);
    };
    if (D.offset >= 0) {
        const long expected = D.offset + H.shift;
        for (long d = 0; d <= SubfileSlack; ++d) {
            for (long p : {expected - d, expected + d}) {
                if (p >= 0 && typeAt(static_cast<std::size_t>(p)))
                    return static_cast<std::size_t>(p) + 2;
            }
        }
    }
    if (typeAt(seq))
        return seq + 2;
    if (D.offset >= 0) {
        const long expected = D.offset + H.shift;
        if (expected >= static_cast<long>(H.subfilesFrom) &&
            ElementId(Data, static_cast<std::size_t>(expected)) &&
            ElementBoundary(Data, static_cast<std::size_t>(expected), H.subfilesFrom, H.separator))
            return static_cast<std::size_t>(expected);
    }
    return seq;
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
    if (!h.found || h.designatorsCut)
        return false;
    if (h.designators.empty())
        return true;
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

    std::vector<std::string> names, values;
    std::size_t next = h.subfilesFrom;
    for (const TDesignator& d : h.designators) {
        const std::size_t body = SubfileBody(Data, h, d, next);
        if (body >= Data.size())
            break;
        // The subfile ends at its terminator; without one, where its length says, or with the data.
        std::size_t end = Data.find(SegmentTerminator, body);
        bool cut = false;
        if (end == std::string::npos) {
            const std::size_t announced =
                d.length > 2 ? body + static_cast<std::size_t>(d.length - 2) : std::string::npos;
            cut = announced == std::string::npos || announced > Data.size();
            end = std::min(announced, Data.size());
        }
        next = end + 1;
        // A designator whose numbers are not numbers cannot say which subfile it is: its subfile is
        // passed over.
        if (d.offset < 0)
            continue;
        const std::string text = Data.substr(body, end - body);
        std::size_t from = 0;
        for (;;) {
            const std::size_t sep = text.find(h.separator, from);
            if (sep == std::string::npos) {
                // The last element of a cut-off subfile may be cut itself.
                if (!cut)
                    HandleElement(text.substr(from), names, values);
                break;
            }
            HandleElement(text.substr(from, sep - from), names, values);
            from = sep + 1;
        }
    }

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
        break;
    }
    Names = std::move(names);
    Values = std::move(values);
}

// ---- TESeekLow ----

TESeekLow::TESeekLow() : ComPort(std::make_unique<TCiaComPort>()), idle(std::make_unique<QTimer>()) {
    ComPort->SetBaudrate(9600);
    ComPort->SetOnDataAvailable([this](TCiaComPort* Sender) { HandleESeekLowInput(Sender); });
    idle->setSingleShot(true);
    idle->callOnTimeout([this] {
        if (!Done())
            finish(TEnd::Paused);
    });
}

TESeekLow::~TESeekLow() {
    idle->stop();
    ComPort->SetOnDataAvailable(nullptr);
    ComPort.reset();
}

void TESeekLow::ReadFromComPort() {
    DataIn.clear();
    how = TEnd::None;
    idle->stop();
    ComPort->SetOpen(true);
}

void TESeekLow::HandleESeekLowInput(TCiaComPort* Sender) {
    TCiaComPort* port = Sender ? Sender : ComPort.get();
    // Taken in every case, so the port does not offer it again.
    const std::string got = port->ReceiveStr();
    if (Done())
        return;
    DataIn += got;
    if (DataIn.size() > MaxData) {
        DataIn.clear();
        finish(TEnd::Overflow);
        return;
    }
    // The announced end is taken at once where the data ends as a reader's does; an announced end
    // that falls short of that (offsets a few bytes low) waits for the reader to pause, as does data
    // that ends a part before its announced end. Every arrival starts the pause again; data that no
    // longer ends where a reader stops, short of its announced end, waits on.
    const bool announced = ESeekDataComplete(DataIn);
    const bool endsAPart = ESeekDataEndsAPart(DataIn);
    if (announced && endsAPart)
        finish(TEnd::Announced);
    else if (announced || endsAPart)
        idle->start(IdleGap);
    else
        idle->stop();
}

void TESeekLow::finish(TEnd How) {
    how = How;
    idle->stop();
    ComPort->CloseDelayed();
    if (OnDoneReading)
        OnDoneReading(this);
}

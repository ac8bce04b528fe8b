#include "Barcode2d.h"

#include "TovyText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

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
    if (S.empty() || S.size() > 9)
        return false;
    long v = 0;
    for (char c : S) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    Value = v;
    return true;
}

// Blank-separated words; runs of blanks count as one.
std::vector<std::string> Words(const std::string& S) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < S.size()) {
        while (i < S.size() && S[i] == ' ')
            ++i;
        std::size_t start = i;
        while (i < S.size() && S[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(S.substr(start, i - start));
    }
    return words;
}

// The date rule: year-first (CCYYMMDD) when the first two characters make 19 or more, else
// month-first (MMDDCCYY); both written yyyy-mm-dd. False when the first two characters are not a
// number: such a value is no date.
bool AamvaDate(const std::string& V, std::string& Out) {
    long lead = 0;
    if (!Digits(At(V, 0, 2), lead) || V.size() < 2)
        return false;
    if (lead >= 19)
        Out = Mid(V, 1, 4) + "-" + Mid(V, 5, 2) + "-" + Mid(V, 7, 2);
    else
        Out = Mid(V, 5, 4) + "-" + Mid(V, 1, 2) + "-" + Mid(V, 3, 2);
    return true;
}

// Whole inches as feet and inches.
std::string FeetAndInches(long Inches) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld'%ld\"", Inches / 12, Inches % 12);
    return buf;
}

// Centimetres as feet and inches, the inches rounded to whole ones (halves to even).
std::string HeightFromCm(const std::string& V) {
    std::string t = V;
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    long cm = 0;
    if (!Digits(t, cm))
        cm = 0;
    return FeetAndInches(static_cast<long>(std::nearbyint(static_cast<double>(cm) / 2.54)));
}

// The height element: in the current layout a number and its unit ("064 IN", "178 CM"); in the older
// layouts feet and two digits of inches ("510"). A current value whose number cannot be read gives
// no height.
bool AamvaHeight(const std::string& V, std::string& Out) {
    const std::string t = UpperAscii(Trim(V));
    if (t.size() > 2 && (t.compare(t.size() - 2, 2, "IN") == 0 || t.compare(t.size() - 2, 2, "CM") == 0)) {
        long n = 0;
        if (!Digits(Trim(t.substr(0, t.size() - 2)), n))
            return false;
        if (t.compare(t.size() - 2, 2, "IN") == 0)
            Out = FeetAndInches(n);
        else
            Out = HeightFromCm(std::to_string(n));
        return true;
    }
    Out = Mid(V, 1, 1) + "'" + Mid(V, 2, 2) + "\"";
    return true;
}

// The postal code without its padding: US ZIP+4 as "12345-6789"; any code that is not all digits
// (Canadian "M5H 1A1") as it stands.
std::string AamvaPostalCode(const std::string& V) {
    const std::string t = Trim(V);
    const bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && t.size() > 5)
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

void HandleElement(const std::string& Element, std::vector<std::string>& Names,
                   std::vector<std::string>& Values) {
    std::size_t b = 0;
    while (b < Element.size() && static_cast<unsigned char>(Element[b]) <= 32)
        ++b;
    std::size_t e = Element.size();
    // The subfile's segment terminator (and any line end) is no part of the last value.
    while (e > b && static_cast<unsigned char>(Element[e - 1]) < 32)
        --e;
    const std::string el = Element.substr(b, e - b);
    const std::string id = el.substr(0, 3);
    const std::string v = el.size() > 3 ? el.substr(3) : "";
    auto add = [&](const char* Name, const std::string& Value) {
        Names.push_back(Name);
        Values.push_back(Value);
    };

    if (id == "DAA") {
        const std::size_t pos = Names.size();
        add("Last Name", GetField(v, 1, ','));
        add("First Name", GetField(v, 2, ','));
        add("Middle Name", CountFields(v, ',') == 3 ? GetField(v, 3, ',') : "");
        ApplyNameRules(Names, Values, pos);
    } else if (id == "DCS") {
        add("Last Name", v);
    } else if (id == "DAC") {
        // The current layout gives each name in an element of its own.
        add("First Name", Trim(v));
    } else if (id == "DAD") {
        add("Middle Name", Trim(v));
    } else if (id == "DCU") {
        add("Suffix", Trim(v));
    } else if (id == "DCT") {
        const std::vector<std::string> words = Words(v);
        add("First Name", words.size() > 0 ? words[0] : "");
        add("Middle Name", words.size() > 1 ? words[1] : "");
    } else if (id == "DAG") {
        add("Address1", v);
    } else if (id == "DAI") {
        add("City", v);
    } else if (id == "DAK") {
        add("Zip", AamvaPostalCode(v));
    } else if (id == "DAQ") {
        add("License Number", v);
    } else if (id == "DAJ") {
        add("State", v);
    } else if (id == "DAM") {
        add("Address2", v);
    } else if (id == "DCL") {
        add("RACE", v);
    } else if (id == "DBB" || id == "DBA" || id == "DBD") {
        std::string date;
        if (AamvaDate(v, date))
            add(id == "DBB" ? "DOB" : id == "DBA" ? "EXPDATE" : "ISSDATE", date);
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

} // namespace

bool ESeekDataComplete(const std::string& Data) {
    if (Data.empty())
        return false;
    if (Data[0] == '%')
        return std::count(Data.begin(), Data.end(), '?') >= 3;
    if (Data[0] == ';')
        return Data.find('?') != std::string::npos;
    if (Data.size() < 19)
        return false;
    long n = 0, offset = 0, length = 0;
    std::size_t last = 0;
    if (Data.compare(15, 2, "01") == 0) {
        if (!Digits(Data.substr(17, 2), n))
            return false;
        if (n == 0)
            return true;
        if (Data.size() < static_cast<std::size_t>(n) * 10 + 19)
            return false;
        last = static_cast<std::size_t>(n) * 10 + 9;
    } else {
        if (Data.size() < 21 || !Digits(Data.substr(19, 2), n))
            return false;
        if (n == 0)
            return true;
        if (Data.size() < static_cast<std::size_t>(n) * 10 + 21)
            return false;
        last = static_cast<std::size_t>(n) * 10 + 11;
    }
    if (!Digits(Data.substr(last + 2, 4), offset) || !Digits(Data.substr(last + 6, 4), length))
        return false;
    return Data.size() >= static_cast<std::size_t>(offset + length);
}

void ParseAamvaBarcode(const std::string& Data, std::vector<std::string>& Names,
                       std::vector<std::string>& Values) {
    Names.clear();
    Values.clear();
    if (Data.size() < 2 || Data[0] != '@')
        return;
    const char separator = Data[1];
    std::size_t adjustment = 3;
    std::string d = Data;
    // A reader that lost a byte of the header: the positions line up again with one more in front.
    if (At(d, 4, 4) == "AMVA") {
        d.insert(0, 1, '@');
        adjustment = 1;
    }
    const std::string fileType = At(d, 4, 5);
    if (fileType != "ANSI " && fileType != "AAMVA")
        return;
    long n = 0;
    std::size_t designators = 0;
    if (At(d, 15, 2) == "01") {
        if (!Digits(At(d, 17, 2), n))
            return;
        designators = 19;
    } else {
        if (!Digits(At(d, 19, 2), n))
            return;
        designators = 21;
    }

    std::vector<std::string> names, values;
    for (long i = 0; i < n; ++i) {
        const std::size_t des = designators + static_cast<std::size_t>(i) * 10;
        if (des + 10 > d.size())
            break;
        long offset = 0, length = 0;
        if (!Digits(d.substr(des + 2, 4), offset) || !Digits(d.substr(des + 6, 4), length))
            continue;
        // The length counts the subfile's two-letter type, which the adjustment skips.
        if (length <= 2)
            continue;
        const std::size_t start = static_cast<std::size_t>(offset) + adjustment - 1;
        const std::size_t count = static_cast<std::size_t>(length - 2);
        if (start >= d.size())
            continue;
        const std::string text = d.substr(start, count);
        const bool cut = text.size() < count;

        std::vector<std::string> elements;
        std::size_t from = 0;
        for (;;) {
            const std::size_t sep = text.find(separator, from);
            if (sep == std::string::npos) {
                // The last element of a cut-off subfile may be cut itself.
                if (!cut)
                    elements.push_back(text.substr(from));
                break;
            }
            elements.push_back(text.substr(from, sep - from));
            from = sep + 1;
        }
        for (const std::string& e : elements)
            HandleElement(e, names, values);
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

TESeekLow::TESeekLow() : ComPort(std::make_unique<TCiaComPort>()) {
    ComPort->SetBaudrate(9600);
    ComPort->SetOnDataAvailable([this](TCiaComPort* Sender) { HandleESeekLowInput(Sender); });
}

TESeekLow::~TESeekLow() {
    ComPort->SetOnDataAvailable(nullptr);
    ComPort.reset();
}

void TESeekLow::ReadFromComPort() {
    DataIn.clear();
    done = false;
    overflowed = false;
    ComPort->SetOpen(true);
}

void TESeekLow::HandleESeekLowInput(TCiaComPort* Sender) {
    TCiaComPort* port = Sender ? Sender : ComPort.get();
    // Taken in every case, so the port does not offer it again.
    const std::string got = port->ReceiveStr();
    if (done)
        return;
    DataIn += got;
    if (DataIn.size() > MaxData) {
        DataIn.clear();
        overflowed = true;
        finish();
        return;
    }
    if (ESeekDataComplete(DataIn))
        finish();
}

void TESeekLow::finish() {
    done = true;
    ComPort->CloseDelayed();
    if (OnDoneReading)
        OnDoneReading(this);
}

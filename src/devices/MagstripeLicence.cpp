#include "devices/MagstripeLicence.h"

#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QDate>
#include <QString>

#include <climits>
#include <functional>
#include <stdexcept>

namespace {

// The characters From..From+Count-1 (counted from 1) that S holds; positions outside S are skipped.
std::string Mid(const std::string& S, long long From, long long Count = INT_MAX) {
    if (Count <= 0)
        return "";
    long long first = From < 1 ? 1 : From;
    long long last = From + Count - 1;
    if (last > static_cast<long long>(S.size()))
        last = static_cast<long long>(S.size());
    if (first > last)
        return "";
    return S.substr(static_cast<size_t>(first - 1), static_cast<size_t>(last - first + 1));
}

// A decimal integer: leading blanks, an optional sign, at least one digit and nothing after.
bool ToInt(const std::string& S, int& Value) {
    size_t i = 0;
    while (i < S.size() && S[i] == ' ')
        ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
        negative = S[i] == '-';
        ++i;
    }
    if (i >= S.size())
        return false;
    long long v = 0;
    for (; i < S.size(); ++i) {
        if (S[i] < '0' || S[i] > '9')
            return false;
        v = v * 10 + (S[i] - '0');
        if (v > INT_MAX)
            return false;
    }
    Value = static_cast<int>(negative ? -v : v);
    return true;
}

// The message names the field only: the caller traces it, and track data is never traced.
int Number(const std::string& S, const char* What) {
    int v = 0;
    if (!ToInt(S, v))
        throw std::invalid_argument(std::string("Licence data: the ") + What + " is not a number");
    return v;
}

// The letter for a two-digit number: 1 gives "A".
std::string Letter(int N) {
    return std::string(1, static_cast<char>(N + 64));
}

// The value Convert makes, or "" when a part of it cannot be read: that field is left empty and
// traced by its name (never its data), and the other fields of the licence stand.
std::string Readable(const char* Field, const std::function<std::string()>& Convert) {
    try {
        return Convert();
    } catch (const std::invalid_argument& e) {
        TraceWrite(std::string("***") + Field + " left empty: " + e.what());
        return "";
    }
}

// The number a licence letter is written as: two digits at most, whatever the field holds.
int LetterNumber(const std::string& S) {
    const int n = Number(S, "licence letter");
    if (n < 0 || n > 99)
        throw std::invalid_argument("Licence data: the licence letter is out of range");
    return n;
}

// A two-digit year: below 75 in this century, else in the last.
int FullYear(int Year) {
    return Year < 75 ? 2000 + Year : 1900 + Year;
}

// Year, month and day, each all digits, that make a real day: written yyyy-mm-dd. Else the field is
// left empty and traced by its name.
std::string CheckedDate(const char* Field, const std::string& Year, const std::string& Month,
                        const std::string& Day) {
    return Readable(Field, [&] {
        if (Year.size() != 4 || Month.size() != 2 || Day.size() != 2 || !AllDigits(Year + Month + Day))
            throw std::invalid_argument("Licence data: the date is not eight digits");
        const QDate date(std::stoi(Year), std::stoi(Month), std::stoi(Day));
        if (!date.isValid())
            throw std::invalid_argument("Licence data: the date is not a day of the calendar");
        return date.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    });
}

// Birth date CCYYMMDD as CCYY-MM-DD.
std::string DashedDate(const std::string& CCYYMMDD) {
    return CheckedDate("DOB", Mid(CCYYMMDD, 1, 4), Mid(CCYYMMDD, 5, 2), Mid(CCYYMMDD, 7, 2));
}

// The dates part of track 2 without its end sentinel and whatever a reader put after it.
std::string BeforeSentinel(const std::string& Dates) {
    return GetField(Dates, 1, '?');
}

// The standard layout of the dates part: expiry YYMM, birth date CCYYMMDD, then the digits of a
// licence number too long for its own field (up to five).
std::string BirthDateOf(const std::string& Dates) {
    return DashedDate(Mid(BeforeSentinel(Dates), 5, 8));
}

std::string OverflowOf(const std::string& Dates) {
    const std::string rest = Mid(BeforeSentinel(Dates), 13, 5);
    return AllDigits(rest) ? rest : "";
}

// The expiry of the standard layout: the year and month of the dates part, on the day of birth (the
// month's last day when it has no such day). A month that is none (77: never expires) gives no date.
std::string ExpiryOnBirthday(const std::string& Dates) {
    const std::string d = BeforeSentinel(Dates);
    return Readable("Expdate", [&] {
        const std::string yy = Mid(d, 1, 2), mm = Mid(d, 3, 2), dd = Mid(d, 11, 2);
        if (yy.size() != 2 || mm.size() != 2 || dd.size() != 2 || !AllDigits(yy + mm + dd))
            throw std::invalid_argument("Licence data: the expiry date is not a date");
        const int year = FullYear(std::stoi(yy)), month = std::stoi(mm), day = std::stoi(dd);
        if (month < 1 || month > 12 || day < 1 || day > 31)
            throw std::invalid_argument("Licence data: the expiry date is not a date");
        const QDate first(year, month, 1);
        return QDate(year, month, std::min(day, first.daysInMonth()))
            .toString(QStringLiteral("yyyy-MM-dd"))
            .toStdString();
    });
}

// Sex in track 3 of the standard layout: 1 or M male, 2 or F female; nothing else says.
std::string SexOf(const std::string& Track3) {
    const std::string c = Mid(Track3, 30, 1);
    return c == "1" || c == "M" ? "M" : c == "2" || c == "F" ? "F" : "";
}

// A licence's fields as the tracks give them up; the list of names and values is put together at the
// end, the layout's own fields (sex, birth and expiry dates) ahead of the common ones.
struct TLicenceFields {
    std::vector<std::string> Names, Values;
    std::string State, City, First, Middle, Last, Suffix, Address, Address1, Address2, Zip, Licence;

    void Add(const std::string& Name, const std::string& Value) {
        Names.push_back(Name);
        Values.push_back(Trim(Value));
    }
};

// Track 2 cut into its parts, with track 3 beside it.
struct TLicenceTracks {
    std::string T2;    // without its start sentinel
    std::string Lic;   // issuer number (six digits) and licence number
    std::string Dates; // expiry, birth date and the licence number's overflow
    std::string T3;    // without its start sentinels
};

// Track 1: state, city, name, address.
void ReadTrack1(const std::string& Track1, TLicenceFields& L) {
    std::string t1 = Track1;
    if (!t1.empty() && t1[0] == '%')
        t1 = Mid(t1, 2, 255);
    L.State = Mid(t1, 1, 2);
    L.City = GetField(Mid(t1, 3, 13), 1, '^');
    // A full-length city may come without its "^"; one that has it keeps it as it is.
    if (L.City.size() == 13 && Mid(t1, 16, 1) != "^")
        t1.insert(15, "^");

    const std::string name = GetField(t1, 2, '^');
    if (L.State == "MD") {
        L.First = GetField(name, 1, ' ');
        L.Middle = GetField(name, 2, ' ');
        L.Last = GetField(name, 3, ' ');
        if (L.Last.empty()) {
            L.Last = L.Middle;
            L.Middle.clear();
        }
    } else {
        L.Last = GetField(name, 1, '$');
        L.First = GetField(name, 2, '$');
        L.Middle = GetField(name, 3, '$');
        L.Suffix = GetField(name, 4, '$');
        // "LAST,$GIVEN NAMES": the given names in one part, the first of them the first name.
        const std::string given = Trim(L.First);
        const size_t blank = given.find(' ');
        if (!Trim(L.Last).empty() && Trim(L.Last).back() == ',' && Trim(L.Middle).empty() &&
            blank != std::string::npos) {
            L.First = given.substr(0, blank);
            L.Middle = Trim(given.substr(blank + 1));
        }
    }
    L.Address = GetField(GetField(t1, 3, '^'), 1, '?');
}

// Track 3, which some readers deliver after track 2.
std::string Track3Text(const std::string& Track2, const std::string& Track3) {
    std::string t3 = Track3.empty() ? GetField(Track2, 2, '%') : Track3;
    size_t percent = 0;
    while (percent < t3.size() && t3[percent] == '%')
        ++percent;
    t3.erase(0, percent);
    return t3;
}

// The street lines of track 1's address and the zip code of track 3.
void ReadAddress(const std::string& T3, TLicenceFields& L) {
    if (L.State == "OH") {
        L.Address1 = L.Address;
        for (char& c : L.Address1)
            if (c == '$')
                c = ' ';
        L.Zip = Mid(T3, 3, 5);
    } else {
        L.Address1 = GetField(L.Address, 1, '$');
        L.Address2 = GetField(L.Address, 2, '$');
        L.Zip = Mid(GetField(T3, 2, ' '), 1, 5);
        // A postal code that is not a US ZIP code (a Canadian one, which may hold a blank) is the
        // track's whole postal code field as it stands.
        const std::string postal = Trim(Mid(T3, 3, 11));
        if (!(L.Zip.size() == 5 && AllDigits(L.Zip)) && !postal.empty() && !AllDigits(postal))
            L.Zip = postal;
    }
    if (L.State == "CA")
        L.Zip = Mid(T3, 4, 5);
}

TLicenceTracks SplitTrack2(const std::string& Track2, std::string T3) {
    TLicenceTracks T;
    T.T2 = Track2;
    if (!T.T2.empty() && T.T2[0] == ';')
        T.T2 = Mid(T.T2, 2, 255);
    T.Lic = GetField(T.T2, 1, '=');
    T.Dates = GetField(T.T2, 2, '=');
    T.T3 = std::move(T3);
    return T;
}

// Ohio: the letters of the number as two digits each, sex, height, weight, hair and eyes on track 3,
// the dates at the end of track 2. One unreadable number leaves the licence number empty.
void OhioFields(const TLicenceTracks& T, TLicenceFields& L) {
    try {
        L.Licence =
            Letter(LetterNumber(Mid(T.Lic, 7, 2))) + Letter(LetterNumber(Mid(T.Lic, 9, 2))) + Mid(T.Lic, 11);
        const std::string sex = Mid(T.T3, 30, 1);
        L.Add("Sex", sex == "1" ? "M" : sex == "2" ? "F" : (sex == "M" || sex == "F") ? sex : "?");
        int feet = 0, inches = 0, total = 0;
        if (ToInt(Mid(T.T3, 31, 1), feet) && ToInt(Mid(T.T3, 32, 2), inches))
            total = feet * 12 + inches;
        L.Add("Height", std::to_string(total / 12) + "'" + std::to_string(total % 12) + "\"");
        L.Add("Weight", Mid(T.T3, 34, 3));
        L.Add("Hair", Mid(T.T3, 37, 3));
        L.Add("Eyes", Mid(T.T3, 40, 3));
        const size_t q = T.T2.find('?');
        const long long p = q == std::string::npos ? 0 : static_cast<long long>(q) + 1;
        L.Add("DOB", CheckedDate("DOB", Mid(T.T2, p - 8, 4), Mid(T.T2, p - 4, 2), Mid(T.T2, p - 2, 2)));
        const int year = FullYear(Number(Mid(T.T2, p - 12, 2), "expiry year"));
        L.Add("Expdate", std::to_string(year) + "-" + Mid(T.T2, p - 10, 2) + "-" + Mid(T.T2, p - 2, 2));
    } catch (const std::invalid_argument&) {
        L.Licence.clear();
    }
}

// Pennsylvania: the last eight characters of the number; the licence runs to the day after the
// birthday of its expiry year.
void PennsylvaniaFields(const TLicenceTracks& T, TLicenceFields& L) {
    L.Licence = RightStr(T.Lic, 8);
    L.Zip = Mid(T.T3, 3, 5);
    L.Add("Sex", SexOf(T.T3));
    L.Add("DOB", BirthDateOf(T.Dates));
    L.Add("Expdate", Readable("Expdate", [&] {
              const int year = FullYear(Number(Mid(T.Dates, 1, 2), "expiry year"));
              const int month = Number(Mid(T.Dates, 3, 2), "expiry month");
              int day = Number(Mid(T.Dates, 11, 2), "birth day");
              // Born on 29 February: in a year without that day the licence runs to 28 February.
              if (month == 2 && day == 29 && !QDate::isLeapYear(year))
                  day = 28;
              const QDate expiry(year, month, day);
              if (!expiry.isValid())
                  throw std::invalid_argument("Licence data: the expiry date is not a date");
              return expiry.addDays(1).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
          }));
}

// Michigan, known by its track 2 alone: the number's letter as a number in a third part.
bool IsMichiganTrack2(const TLicenceFields& L, const TLicenceTracks& T) {
    return L.State.empty() && T.T2.size() >= 2 && T.T2.compare(T.T2.size() - 2, 2, "=?") == 0;
}

void MichiganFields(const TLicenceTracks& T, TLicenceFields& L) {
    L.State = "MI";
    L.Licence = Readable("License Number",
                         [&] { return Letter(LetterNumber(GetField(T.T2, 3, '='))) + RightStr(T.Lic, 12); });
    L.Add("Sex", SexOf(T.T3));
    L.Add("DOB", BirthDateOf(T.Dates));
    L.Add("Expdate", Readable("Expdate", [&] {
              return std::to_string(FullYear(Number(Mid(T.Dates, 1, 2), "expiry year"))) + "-" +
                     Mid(T.Dates, 3, 2) + "-" + Mid(T.Dates, 11, 2);
          }));
}

// The standard layout: the number follows the issuer's six digits and goes on in the dates part when
// it is longer than its field. Florida writes its leading letter as two digits.
void StandardFields(const TLicenceTracks& T, TLicenceFields& L) {
    if (L.State == "FL") {
        int n = 0;
        // A short or damaged track keeps the number without its letter rather than losing it.
        L.Licence = (ToInt(Mid(T.Lic, 7, 2), n) ? Letter(n) : std::string()) + Mid(T.Lic, 9);
    } else if (!L.State.empty()) {
        L.Licence = Mid(T.Lic, 7);
    }
    if (!L.Licence.empty())
        L.Licence += OverflowOf(T.Dates);
    L.Add("Sex", SexOf(T.T3));
    L.Add("DOB", BirthDateOf(T.Dates));
    L.Add("Expdate", ExpiryOnBirthday(T.Dates));
}

// Track 2 by the state's layout: the licence number, and sex, birth and expiry dates.
void ReadTrack2(const TLicenceTracks& T, TLicenceFields& L) {
    if (L.State == "OH")
        OhioFields(T, L);
    else if (L.State == "PA")
        PennsylvaniaFields(T, L);
    else if (IsMichiganTrack2(L, T))
        MichiganFields(T, L);
    else
        StandardFields(T, L);
}

void AddCommonFields(TLicenceFields& L) {
    L.Add("First Name", WithoutEndMarks(L.First));
    L.Add("Middle Name", WithoutEndMarks(L.Middle));
    L.Add("Last Name", WithoutEndMarks(L.Last));
    L.Add("Suffix", WithoutEndMarks(L.Suffix));
    L.Add("Address1", WithoutEndMarks(L.Address1));
    L.Add("Address2", WithoutEndMarks(L.Address2));
    L.Add("City", WithoutEndMarks(L.City));
    L.Add("State", L.State);
    L.Add("Zip", L.Zip);
    L.Add("License Number", L.Licence);
}

// A card that is no licence: track 1 in a bank card's format (format code "B" and the card's number),
// or a track 2 that begins with an issuer number that is none of the licence issuers' (636xxx, and
// the 6044xx of some provinces and territories).
bool NotALicence(const std::string& Track1, const std::string& Track2) {
    const std::string t1 = !Track1.empty() && Track1[0] == '%' ? Track1.substr(1) : Track1;
    if (t1.size() >= 2 && t1[0] == 'B' && t1[1] >= '0' && t1[1] <= '9')
        return true;
    const std::string t2 = !Track2.empty() && Track2[0] == ';' ? Track2.substr(1) : Track2;
    const std::string issuer = t2.substr(0, 6);
    return issuer.size() == 6 && AllDigits(issuer) && issuer.compare(0, 3, "636") != 0 &&
           issuer.compare(0, 4, "6044") != 0;
}

} // namespace

std::string WithoutEndMarks(const std::string& S) {
    std::string t = Trim(S);
    while (!t.empty() && (t.back() == ',' || t.back() == '.' || t.back() == ' '))
        t.pop_back();
    return t;
}

void ParseMagstripeDL(std::vector<std::string>& Names, std::vector<std::string>& Values,
                      const std::string& Track1, const std::string& Track2, const std::string& Track3) {
    Names.clear();
    Values.clear();
    // Nothing of such a card is decoded, kept or traced.
    if (NotALicence(Track1, Track2)) {
        TraceWrite("The card is no licence; no fields.");
        return;
    }
    TLicenceFields fields;
    ReadTrack1(Track1, fields);
    const std::string t3 = Track3Text(Track2, Track3);
    ReadAddress(t3, fields);
    ReadTrack2(SplitTrack2(Track2, t3), fields);
    AddCommonFields(fields);
    Names = std::move(fields.Names);
    Values = std::move(fields.Values);
}

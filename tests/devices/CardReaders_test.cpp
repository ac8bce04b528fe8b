#include "SerialPeer.h"
#include "devices/CardReaders.h"
#include "devices/MagstripeLicence.h"

#include "../engine/TestRoutes.h"
#include "RecordingConnection.h"
#include "TestRoot.h"
#include "engine/state/DeviceFactory.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs ParseMagstripeDL and zips its two lists into ordered pairs, so every expectation checks
// order as well as content.
Pairs Parse(const std::string& T1, const std::string& T2, const std::string& T3) {
    // The lists start with stale entries of unequal length. Because no expected row contains
    // "stale", each row also checks that the call replaces what the lists held before rather than
    // appending to it.
    std::vector<std::string> names{"stale"}, values{"stale", "more"};
    ParseMagstripeDL(names, values, T1, T2, T3);
    EXPECT_EQ(names.size(), values.size());
    Pairs out;
    // Bounded by both sizes, so a size mismatch (already reported above) cannot index past the
    // shorter list.
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        out.emplace_back(names[i], values[i]);
    return out;
}

// What a trace says, without the time stamp in front of each line (its digits could read as data).
std::string TraceMessages(const std::string& Trace) {
    // Works one line at a time. A line with no ": " is kept whole, so message text is never lost.
    std::string messages;
    std::size_t at = 0;
    while (at < Trace.size()) {
        std::size_t end = Trace.find('\n', at);
        // end is one past the line's '\n', or the text's end for a last line without one; the
        // newline is kept in the output.
        end = end == std::string::npos ? Trace.size() : end + 1;
        // The search runs from the line's start, so it finds the first ": " of that line. For "T:
        // Expdate left empty\n" only "Expdate left empty\n" is kept, and a later ": " inside the
        // message stays.
        const std::size_t afterStamp = Trace.find(": ", at);
        // A ": " found beyond this line's end belongs to a later line and is ignored here.
        const std::size_t from = afterStamp < end ? afterStamp + 2 : at;
        messages.append(Trace, from, end - from);
        at = end;
    }
    return messages;
}

// The ten pairs every read ends with.
Pairs Common(const std::string& First, const std::string& Middle, const std::string& Last,
             const std::string& Suffix, const std::string& Address1, const std::string& Address2,
             const std::string& City, const std::string& State, const std::string& Zip,
             const std::string& Licence) {
    // Fixed order: names, then Suffix, address, city, state, zip and licence number. In every
    // expected row these follow the date pairs, and the Cut test indexes into them by position (7
    // is Address1, 12 is the licence number).
    return {{"First Name", First},  {"Middle Name", Middle},    {"Last Name", Last}, {"Suffix", Suffix},
            {"Address1", Address1}, {"Address2", Address2},     {"City", City},      {"State", State},
            {"Zip", Zip},           {"License Number", Licence}};
}

// The pairs every jurisdiction but OH gives first: sex from track 3, birth and expiry dates from
// track 2.
Pairs Dates(const std::string& Sex, const std::string& Dob, const std::string& Expiry) {
    // Three pairs placed before Common. OH rows build their own longer list instead.
    return {{"Sex", Sex}, {"DOB", Dob}, {"Expdate", Expiry}};
}

// A is taken by value, so the caller's list is left unchanged and the joined copy is returned.
Pairs Join(Pairs A, const Pairs& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// Pads on the right with blanks and never shortens: Pad("AB", 4) is "AB  " and Pad("ABCDE", 4)
// stays "ABCDE".
std::string Pad(const std::string& S, size_t Len) {
    return S + std::string(Len > S.size() ? Len - S.size() : 0, ' ');
}

// Track 3 as a licence carries it: "%", version, security, postal code (11), class (2), restrictions
// (10), endorsements (4), sex, height (3), weight (3), hair (3), eyes (3), "?".
std::string Track3(const std::string& Postal, const std::string& Sex, const std::string& Height,
                   const std::string& Weight, const std::string& Hair, const std::string& Eyes) {
    // "%0 " supplies sentinel, version and security, and "C " is the two-character class.
    // Restrictions and endorsements are 14 blanks. For TX this gives "%0 787011234  C " plus 14
    // blanks plus "M510180BROBLU?", so sex is M, height 510 and weight 180.
    return "%0 " + Pad(Postal, 11) + "C " + Pad("", 10) + Pad("", 4) + Sex + Height + Weight + Hair + Eyes +
           "?";
}

const std::string TxTrack1 = "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?";
// After ';' come the issuer's six digits 636015, the number 12345678, '=', expiry year and month
// 2504, then the birth date 19800101. The expected expiry 2025-04-01 takes its day from the birth
// date.
const std::string TxTrack2 = ";63601512345678=250419800101?";
const std::string TxTrack3 = Track3("787011234", "M", "510", "180", "BRO", "BLU");

const std::string OhTrack1 = "%OHCOLUMBUS^DOE$JANE$A^55 HIGH ST$UNIT 2^?";
// Sex here is the digit 2, which the OH row expects to read as F.
const std::string OhTrack3 = Track3("432151234", "2", "510", "130", "BRO", "BLU");
// The OH licence number DA123456 comes from track 2's 0401123456: the two digit pairs read as
// letters by alphabet position (04 as D, 01 as A), followed by the rest. The same rule gives MI's
// 13 as M and FL's 07 as G below.
const Pairs OhCommon =
    Common("JANE", "A", "DOE", "", "55 HIGH ST UNIT 2", "", "COLUMBUS", "OH", "43215", "DA123456");
// Used where track 2 cannot give a number: letters in place of the digit pairs, an unreadable
// expiry, or a missing end sentinel.
const Pairs OhCommonNoLicence =
    Common("JANE", "A", "DOE", "", "55 HIGH ST UNIT 2", "", "COLUMBUS", "OH", "43215", "");

const std::string PaTrack1 = "%PAPHILADELPHIA^BROWN$TOM^9 ELM ST^?";
const std::string PaTrack3 = Track3("191031234", "M", "600", "200", "BLK", "BRO");
const Pairs PaCommon =
    Common("TOM", "", "BROWN", "", "9 ELM ST", "", "PHILADELPHIA", "PA", "19103", "12345678");

// One parse case: a label for failure messages, the three tracks, and the exact pairs expected
// back.
struct ParseRow {
    const char* what;
    std::string t1, t2, t3;
    Pairs expected;
};

TEST(ParseMagstripeDL, DecodesLicencesOfEveryLayout) {
    // In these rows the expiry day is the birth day, clamped to the month's length (a 31 May
    // birthday with expiry 2702 gives 2027-02-28). PA adds one day (191219801231 gives
    // 2020-01-01). Year 77 or month 13 gives empty dates. Sex digits 1 and 2 read as M and F, and
    // 9 as empty. An MI track 2 ending "=13=?" puts M in front of the number.
    const std::vector<ParseRow> rows = {
        {"TX, three tracks", TxTrack1, TxTrack2, TxTrack3,
         Join(Dates("M", "1980-01-01", "2025-04-01"),
              Common("JOHN", "Q", "DOE", "", "123 MAIN ST", "APT 4", "AUSTIN", "TX", "78701", "12345678"))},
        {"other state: suffix, number after the issuer's six digits",
         "%NYALBANY^SMITH$ANNA$MARIE$JR^1 STATE ST$FL 2^?", ";636001123456789=260119751231?",
         Track3("122071234", "2", "504", "120", "BLN", "GRN"),
         Join(Dates("F", "1975-12-31", "2026-01-31"), Common("ANNA", "MARIE", "SMITH", "JR", "1 STATE ST",
                                                             "FL 2", "ALBANY", "NY", "12207", "123456789"))},
        {"number that overflows into the dates part", "%NYALBANY^SMITH$ANNA^1 STATE ST^?",
         ";6360011234567890123=2601197512314567?", Track3("12207", "2", "504", "120", "BLN", "GRN"),
         Join(Dates("F", "1975-12-31", "2026-01-31"), Common("ANNA", "", "SMITH", "", "1 STATE ST", "",
                                                             "ALBANY", "NY", "12207", "12345678901234567"))},
        {"expiry on the last day of a month without the birthday", "%NYALBANY^SMITH$ANNA^1 STATE ST^?",
         ";636001123456789=270219920531?", Track3("12207", "1", "504", "120", "BLN", "GRN"),
         Join(Dates("M", "1992-05-31", "2027-02-28"),
              Common("ANNA", "", "SMITH", "", "1 STATE ST", "", "ALBANY", "NY", "12207", "123456789"))},
        {"dates that are none, a licence that never expires", "%NYALBANY^SMITH$ANNA^1 STATE ST^?",
         ";636001123456789=777719921331?", Track3("12207", "9", "504", "120", "BLN", "GRN"),
         Join(Dates("", "", ""),
              Common("ANNA", "", "SMITH", "", "1 STATE ST", "", "ALBANY", "NY", "12207", "123456789"))},
        {"name parts that end in commas, padded values", "%NYALBANY^SMITH,$ANNA ,$MARIE,^1 STATE ST  ^?",
         ";636001123456789=260119751231?", Track3("12207", "F", "504", "120", "BLN", "GRN"),
         Join(Dates("F", "1975-12-31", "2026-01-31"),
              Common("ANNA", "MARIE", "SMITH", "", "1 STATE ST", "", "ALBANY", "NY", "12207", "123456789"))},
        {"13-character city without its ^", "%NYSARATOGA SPGSJONES$MARY^12 BROADWAY^?", ";636001999=2601?",
         Track3("12866", "F", "504", "120", "BLN", "GRN"),
         Join(Dates("F", "", ""),
              Common("MARY", "", "JONES", "", "12 BROADWAY", "", "SARATOGA SPGS", "NY", "12866", "999"))},
        {"13-character city with its ^", "%NYSARATOGA SPGS^JONES$MARY^12 BROADWAY^?", ";636001999=2601?",
         Track3("12866", "F", "504", "120", "BLN", "GRN"),
         Join(Dates("F", "", ""),
              Common("MARY", "", "JONES", "", "12 BROADWAY", "", "SARATOGA SPGS", "NY", "12866", "999"))},
        {"MD two-part name", "%MDBALTIMORE^JOHN DOE^100 PRATT ST^?", ";6360031234567890123=2508?",
         Track3("21202", "M", "511", "170", "BRO", "BRO"),
         Join(Dates("M", "", ""), Common("JOHN", "", "DOE", "", "100 PRATT ST", "", "BALTIMORE", "MD",
                                         "21202", "1234567890123"))},
        {"MD three-part name", "%MDBALTIMORE^JOHN Q PUBLIC^100 PRATT ST^?", ";6360031234567890123=2508?",
         Track3("21202", "M", "511", "170", "BRO", "BRO"),
         Join(Dates("M", "", ""), Common("JOHN", "Q", "PUBLIC", "", "100 PRATT ST", "", "BALTIMORE", "MD",
                                         "21202", "1234567890123"))},
        {"OH", OhTrack1, ";6360230401123456=250719800315?", OhTrack3,
         Join({{"Sex", "F"},
               {"Height", "5'10\""},
               {"Weight", "130"},
               {"Hair", "BRO"},
               {"Eyes", "BLU"},
               {"DOB", "1980-03-15"},
               {"Expdate", "2025-07-15"}},
              OhCommon)},
        {"OH year 80, sex 1", OhTrack1, ";6360230401123456=800719600315?",
         Track3("432151234", "1", "600", "210", "BLK", "HAZ"),
         Join({{"Sex", "M"},
               {"Height", "6'0\""},
               {"Weight", "210"},
               {"Hair", "BLK"},
               {"Eyes", "HAZ"},
               {"DOB", "1960-03-15"},
               {"Expdate", "1980-07-15"}},
              OhCommon)},
        {"OH year 05, sex M, height not a number", OhTrack1, ";6360230401123456=050719600315?",
         Track3("432151234", "M", "5X1", "210", "BLK", "HAZ"),
         Join({{"Sex", "M"},
               {"Height", "0'0\""},
               {"Weight", "210"},
               {"Hair", "BLK"},
               {"Eyes", "HAZ"},
               {"DOB", "1960-03-15"},
               {"Expdate", "2005-07-15"}},
              OhCommon)},
        {"OH unknown sex", OhTrack1, ";6360230401123456=250719800315?",
         Track3("432151234", "X", "510", "130", "BRO", "BLU"),
         Join({{"Sex", "?"},
               {"Height", "5'10\""},
               {"Weight", "130"},
               {"Hair", "BRO"},
               {"Eyes", "BLU"},
               {"DOB", "1980-03-15"},
               {"Expdate", "2025-07-15"}},
              OhCommon)},
        {"OH expiry year not a number", OhTrack1, ";6360230401123456=XX0719800315?", OhTrack3,
         Join({{"Sex", "F"},
               {"Height", "5'10\""},
               {"Weight", "130"},
               {"Hair", "BRO"},
               {"Eyes", "BLU"},
               {"DOB", "1980-03-15"}},
              OhCommonNoLicence)},
        {"OH licence letters not numbers", OhTrack1, ";636023AB01123456=250719800315?", OhTrack3,
         OhCommonNoLicence},
        {"OH track 2 without its ?", OhTrack1, ";6360230401123456=250719800315", OhTrack3,
         Join({{"Sex", "F"},
               {"Height", "5'10\""},
               {"Weight", "130"},
               {"Hair", "BRO"},
               {"Eyes", "BLU"},
               {"DOB", ""}},
              OhCommonNoLicence)},
        {"OH short tracks", "%OH", ";", "", Common("", "", "", "", "", "", "", "OH", "", "")},
        {"OH short track 3", OhTrack1, ";6360230401123456=250719800315?", "%0 43215",
         Join({{"Sex", "?"},
               {"Height", "0'0\""},
               {"Weight", ""},
               {"Hair", ""},
               {"Eyes", ""},
               {"DOB", "1980-03-15"},
               {"Expdate", "2025-07-15"}},
              OhCommon)},
        {"PA dates part alone", PaTrack1, ";63602512345678=120719800315", PaTrack3,
         Join(Dates("M", "1980-03-15", "2012-07-16"), PaCommon)},
        {"PA track 2 with its end sentinel", PaTrack1, ";63602512345678=120719800315?", PaTrack3,
         Join(Dates("M", "1980-03-15", "2012-07-16"), PaCommon)},
        {"PA expiry on the last day of the year", PaTrack1, ";63602512345678=191219801231?", PaTrack3,
         Join(Dates("M", "1980-12-31", "2020-01-01"), PaCommon)},
        {"PA expiry on 28 February of a leap year", PaTrack1, ";63602512345678=120219800228?", PaTrack3,
         Join(Dates("M", "1980-02-28", "2012-02-29"), PaCommon)},
        {"PA born 29 February, expiry year not a leap year", PaTrack1, ";63602512345678=130219800229?",
         PaTrack3, Join(Dates("M", "1980-02-29", "2013-03-01"), PaCommon)},
        {"PA born 29 February, expiry in a leap year", PaTrack1, ";63602512345678=160219800229?", PaTrack3,
         Join(Dates("M", "1980-02-29", "2016-03-01"), PaCommon)},
        {"MI: no state on track 1, track 2 ending =?", "", ";6360320123456789012=251219800115=13=?",
         Track3("48933", "M", "509", "160", "BRO", "GRN"),
         Join(Dates("M", "1980-01-15", "2025-12-15"),
              Common("", "", "", "", "", "", "", "MI", "48933", "M123456789012"))},
        {"no state, no MI ending", "%", ";636032123=2512?", Track3("48933", "M", "509", "160", "BRO", "GRN"),
         Join(Dates("M", "", ""), Common("", "", "", "", "", "", "", "", "48933", ""))},
        {"FL letter in front", "%FLMIAMI^GARCIA$LUIS^10 OCEAN DR^?", ";6360100712345678901=2611197904015?",
         Track3("33139", "M", "509", "160", "BRO", "GRN"),
         Join(Dates("M", "1979-04-01", "2026-11-01"),
              Common("LUIS", "", "GARCIA", "", "10 OCEAN DR", "", "MIAMI", "FL", "33139", "G123456789015"))},
        {"FL short track 2", "%FLMIAMI^GARCIA$LUIS^10 OCEAN DR^?", ";636010?", "",
         Join(Dates("", "", ""), Common("LUIS", "", "GARCIA", "", "10 OCEAN DR", "", "MIAMI", "FL", "", ""))},
        {"CA zip from characters 4-8", "%CASAN JOSE^LEE$ANN^500 FIRST ST^?", ";636014123456789=2703?",
         "%0!X951101234  C                 F505120BLKBRO?",
         Join(Dates("", "", ""),
              Common("ANN", "", "LEE", "", "500 FIRST ST", "", "SAN JOSE", "CA", "95110", "123456789"))},
        {"tracks 2 and 3 together", TxTrack1, TxTrack2 + TxTrack3, "",
         Join(Dates("M", "1980-01-01", "2025-04-01"),
              Common("JOHN", "Q", "DOE", "", "123 MAIN ST", "APT 4", "AUSTIN", "TX", "78701", "12345678"))},
        {"leading % of track 3 removed", TxTrack1, TxTrack2, "%%%0 78701",
         Join(Dates("", "1980-01-01", "2025-04-01"),
              Common("JOHN", "Q", "DOE", "", "123 MAIN ST", "APT 4", "AUSTIN", "TX", "78701", "12345678"))},
        {"LAST,$GIVEN NAMES and a Canadian postal code", "%BCVICTORIA^FRASER,$ANNE MARIE^501 BELLEVILLE ST^?",
         ";6360287654321=310119910101?", Track3("V8V 1X4", "F", "507", "060", "BRO", "GRN"),
         Join(Dates("F", "1991-01-01", "2031-01-01"),
              Common("ANNE", "MARIE", "FRASER", "", "501 BELLEVILLE ST", "", "VICTORIA", "BC", "V8V 1X4",
                     "7654321"))},
        {"LAST$GIVEN NAMES keeps its given names", "%NYALBANY^SMITH$MARY ANN$^1 STATE ST^?",
         ";636001123456789=260119751231?", Track3("12207", "2", "504", "120", "BLN", "GRN"),
         Join(Dates("F", "1975-12-31", "2026-01-31"),
              Common("MARY ANN", "", "SMITH", "", "1 STATE ST", "", "ALBANY", "NY", "12207", "123456789"))},
        {"names, street and city ending in periods and commas",
         "%AZPHOENIX.^MODELO,$ROSA.$L.^1700 W MAIN ST,^?", ";636026123456789=310519500525?",
         Track3("85007", "2", "501", "140", "BLK", "BRO"),
         Join(Dates("F", "1950-05-25", "2031-05-25"), Common("ROSA", "L", "MODELO", "", "1700 W MAIN ST", "",
                                                             "PHOENIX", "AZ", "85007", "123456789"))},
        {"nothing at all", "", "", "",
         Join(Dates("", "", ""), Common("", "", "", "", "", "", "", "", "", ""))},
        {"sentinels only", "%", ";", "%",
         Join(Dates("", "", ""), Common("", "", "", "", "", "", "", "", "", ""))},
        {"one character", "%T", ";6", "%0",
         Join(Dates("", "", ""), Common("", "", "", "", "", "", "", "T", "", ""))},
        {"garbage", "%^^^$$$???", ";===?", "%   ",
         Join(Dates("", "", ""), Common("", "", "", "", "", "", "", "^^", "", ""))},
    };
    // Every row is checked even after one fails; r.what names the failing layout.
    for (const auto& r : rows)
        EXPECT_EQ(Parse(r.t1, r.t2, r.t3), r.expected) << r.what;
}

TEST(ParseMagstripeDL, CutsLongTracksTo255Characters) {
    // The street runs 300 characters, so the 255-character cut falls inside it and drops the
    // street's closing "^?". Address1 therefore runs to the end of the kept text.
    const std::string t1 = "%TXAUSTIN^DOE$JOHN^" + std::string(300, 'A') + "^?";
    const std::string t2 = ";636015" + std::string(300, '7') + "=2504?";
    Pairs p = Parse(t1, t2, TxTrack3);
    // 13 is the 3 date pairs plus the 10 common pairs.
    ASSERT_EQ(p.size(), 13u);
    EXPECT_EQ(p[7].second, std::string(255 - 18, 'A')); // Address1: track 1 less "TXAUSTIN^DOE$JOHN^"
    // The test expects 249 sevens, which is 255 less the six issuer digits.
    EXPECT_EQ(p[12].second, std::string(255 - 6, '7')); // License Number: from character 7
}

// A card that is no licence gives no fields, and nothing of it is traced: a bank card's track 1 (format
// code B), a track 2 of an issuer that issues no licences.
TEST(ParseMagstripeDL, CardThatIsNoLicenceGivesNoFields) {
    TestRoot root;
    StartTrace(Locations::TraceFile("cardreaders.txt"), "");
    // A track 1 whose format code is B, with no state letters in front, and a track 2 whose issuer
    // digits are not 636.
    const std::string bankTrack1 = "%B4000123456789010^CARDHOLDER/PAT^2812101000000123?";
    const std::string bankTrack2 = ";4000123456789010=28121010000012300000?";
    struct Row {
        const char* what;
        std::string t1, t2, t3;
    } rows[] = {
        {"bank card, both tracks", bankTrack1, bankTrack2, ""},
        {"bank card, track 1 alone", bankTrack1, "", ""},
        {"bank card, track 2 alone", "", bankTrack2, ""},
        {"licence's track 1 with another issuer's track 2", TxTrack1, ";5012349876543210=2912101000000?",
         TxTrack3},
    };
    // No row may give any pair, not even empty Sex or DOB pairs.
    for (const Row& r : rows) {
        EXPECT_EQ(Parse(r.t1, r.t2, r.t3), Pairs{}) << r.what;
    }
    const std::string trace = root.read("/var/log/kiovahub/cardreaders.txt");
    // Each rejection is traced by this fixed wording alone.
    EXPECT_NE(trace.find("The card is no licence"), std::string::npos) << trace;
    // The trace must not hold the card numbers, the cardholder's name, or the digit run 123456789
    // that sits inside the bank number.
    for (const char* secret : {"4000123456789010", "5012349876543210", "CARDHOLDER", "123456789"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " traced";
}

// A field that cannot be read is left empty and traced by its name; the other fields stand.
TEST(ParseMagstripeDL, UnreadableFieldOfPaAndMiIsLeftEmptyAndTheRestStands) {
    TestRoot root;
    StartTrace(Locations::TraceFile("cardreaders.txt"), "");
    // The MI rows have no track 1, so every name and address field is empty and only state, zip
    // and number are filled.
    const Pairs miCommon = Common("", "", "", "", "", "", "", "MI", "48933", "M123456789012");
    Pairs miNoLicence = miCommon;
    // The same pairs with the number left empty, for rows whose letter cannot be read.
    miNoLicence.back().second = "";
    const std::string Track3MI = Track3("48933", "M", "509", "160", "BRO", "GRN");
    struct Row {
        const char* what;
        std::string t1, t2, t3;
        Pairs expected;
        const char* traced;
    } rows[] = {
        {"PA year", PaTrack1, ";63602512345678=XX0719800315?", PaTrack3,
         Join(Dates("M", "1980-03-15", ""), PaCommon), "***Expdate left empty"},
        {"PA month", PaTrack1, ";63602512345678=12AB19800315?", PaTrack3,
         Join(Dates("M", "1980-03-15", ""), PaCommon), "***Expdate left empty"},
        {"PA 31 June", PaTrack1, ";63602512345678=120619800331?", PaTrack3,
         Join(Dates("M", "1980-03-31", ""), PaCommon), "***Expdate left empty"},
        {"MI letter", "", ";6360320123456789012=251219800115=AB=?", Track3MI,
         Join(Dates("M", "1980-01-15", "2025-12-15"), miNoLicence), "***License Number left empty"},
        {"MI year", "", ";6360320123456789012=ZZ1219800115=13=?", Track3MI,
         Join(Dates("M", "1980-01-15", ""), miCommon), "***Expdate left empty"},
        {"MI letter at the largest integer", "", ";6360320123456789012=251219800115=2147483647=?", Track3MI,
         Join(Dates("M", "1980-01-15", "2025-12-15"), miNoLicence), "***License Number left empty"},
        {"MI letter of three digits", "", ";6360320123456789012=251219800115=100=?", Track3MI,
         Join(Dates("M", "1980-01-15", "2025-12-15"), miNoLicence), "***License Number left empty"},
        {"MI letter below zero", "", ";6360320123456789012=251219800115=-1=?", Track3MI,
         Join(Dates("M", "1980-01-15", "2025-12-15"), miNoLicence), "***License Number left empty"},
    };
    // One trace file collects every row, and each row's expected message is searched for in all of
    // it.
    for (const Row& r : rows) {
        EXPECT_EQ(Parse(r.t1, r.t2, r.t3), r.expected) << r.what;
        // The time stamps are cut off first so their digits cannot match "636".
        const std::string trace = TraceMessages(root.read("/var/log/kiovahub/cardreaders.txt"));
        EXPECT_NE(trace.find(r.traced), std::string::npos) << r.what;
        // "636" starts every issuer number in these tracks, so finding it means track 2 content
        // reached the trace.
        EXPECT_EQ(trace.find("636"), std::string::npos) << r.what << ": track data traced";
        // BROWN is the PA holder's surname from track 1.
        EXPECT_EQ(trace.find("BROWN"), std::string::npos) << r.what << ": track data traced";
    }
}

// ---- TIDTech through a stand-in agent ----

class IDTechRead : public ::testing::Test {
protected:
    // Declared first so the root exists before SetUp starts the trace and resolves the exchange
    // folder inside it.
    TestRoot root;

    void SetUp() override {
        StartTrace(Locations::TraceFile("cardreaders.txt"), "");
        dir = Locations::ExchangeDir();
        // The files below are named by appending to dir, so an empty dir would point them at the
        // working folder.
        ASSERT_FALSE(dir.empty());
    }

    void plan(int Index, const std::string& Plan) const {
        // Removes the previous run's argument record, so agentArgs waits for this read's record
        // instead of returning an old one.
        std::remove((dir + "ondrel-args" + std::to_string(Index)).c_str());
        std::ofstream(dir + "ondrel-plan" + std::to_string(Index), std::ios::binary | std::ios::trunc)
            << Plan;
    }

    // What the agent was started with, once it has recorded it.
    std::string agentArgs(int Index) const {
        // Polls up to 200 times at 50 ms, about 10 s, then reads the file whether or not it has
        // appeared.
        const std::string file = dir + "ondrel-args" + std::to_string(Index);
        for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i)
            std::this_thread::sleep_for(50ms);
        return ReadWholeFile(file);
    }

    // Reads the trace file currently in use, which SetUp pointed at cardreaders.txt.
    std::string trace() const { return ReadWholeFile(TraceFileName()); }

    std::string dir;
};

// written is what the agent leaves in the result file, and captured is what the reader keeps in
// Captured afterwards.
struct CaptureRow {
    const char* what;
    std::string written;
    std::string captured, t1, t2, t3;
};

TEST_F(IDTechRead, SplitsTheAgentsCaptureIntoTracks) {
    // Track 3 spelled out in full here, in place of the Track3 helper.
    const std::string t3 = "%0 78701      C                 M510180BROBLU?";
    const std::string longTrack2 = ";" + std::string(300, '5') + "?";
    // The rows show the rules. Lone LF line ends become CRLF in Captured, and a last line gets its
    // CRLF. Tracks on separate lines keep their '?'. Tracks joined on one line are split at each
    // '?', which is dropped. Track 2 is cut to 255 characters.
    const std::vector<CaptureRow> rows = {
        {"three lines", TxTrack1 + "\r\n" + TxTrack2 + "\r\n" + t3 + "\r\n",
         TxTrack1 + "\r\n" + TxTrack2 + "\r\n" + t3 + "\r\n", TxTrack1, TxTrack2, t3},
        {"one line with tracks 1 and 2",
         "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST^?;63601512345678=250419800101?\r\n",
         "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST^?;63601512345678=250419800101?\r\n",
         "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST^", ";63601512345678=250419800101", ""},
        {"one line with three tracks", "%A^B^C^?;1=2?%3?\r\n", "%A^B^C^?;1=2?%3?\r\n", "%A^B^C^", ";1=2",
         "%3"},
        {"empty (time limit or cancel)", "", "", "", "", ""},
        {"LF line ends", "%A?\n;1=2?\n%3?\n", "%A?\r\n;1=2?\r\n%3?\r\n", "%A?", ";1=2?", "%3?"},
        {"last line without its end", "%A?\r\n;1=2?", "%A?\r\n;1=2?\r\n", "%A?", ";1=2?", ""},
        {"track 2 cut to 255", "%A?\r\n" + longTrack2 + "\r\n%3?\r\n", "%A?\r\n" + longTrack2 + "\r\n%3?\r\n",
         "%A?", longTrack2.substr(0, 255), "%3?"},
    };
    // One reader serves every row, so each read must overwrite what the previous row left.
    TIDTech reader;
    reader.Index = 4;
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
    reader.Starter = [&](const std::string& Program, const std::vector<std::string>& Args) {
        started.emplace_back(Program, Args);
        return StartDetachedProgram(Program, Args);
    };
    for (const auto& r : rows) {
        plan(4, "WRITE 0\n" + r.written);
        // Track1 and Track3 are set to "old" so a row expecting "" proves the read cleared them.
        reader.SetTrack1("old");
        reader.SetTrack3("old");
        reader.ReadTrack123();
        EXPECT_EQ(reader.Captured, r.captured) << r.what;
        EXPECT_EQ(reader.Track1(), r.t1) << r.what;
        EXPECT_EQ(reader.Track2(), r.t2) << r.what;
        EXPECT_EQ(reader.Track3(), r.t3) << r.what;
        EXPECT_EQ(agentArgs(4), "1\n4\n") << r.what;
        // The reader deletes licread4 after taking it, so the next row cannot pick up this row's
        // capture.
        EXPECT_FALSE(std::filesystem::exists(dir + "licread4"))
            << r.what << ": the result file was not deleted";
    }
    // One start per read, each with the program folder's ondrel and the Index as its only
    // argument.
    ASSERT_EQ(started.size(), rows.size());
    EXPECT_EQ(started[0].first, Locations::ProgramDir() + "ondrel");
    EXPECT_EQ(started[0].second, std::vector<std::string>{"4"});

    const std::string t = trace();
    EXPECT_NE(t.find("Card reader result: "), std::string::npos);
    // 55555 is a run of the long track 2's digits.
    for (const char* secret : {"DOE$JOHN", "63601512345678", "MAIN ST", "1=2", "55555"})
        EXPECT_EQ(t.find(secret), std::string::npos) << "track data traced: " << secret;
}

TEST_F(IDTechRead, AStaleResultIsNeverTakenAndTheWaitIsBounded) {
    // A capture already waiting before the read starts must not be taken.
    std::ofstream(dir + "licread2", std::ios::binary) << TxTrack1 << "\r\n" << TxTrack2 << "\r\n";
    // With the SILENT plan the agent writes nothing, so only the stale file could fill the tracks.
    plan(2, "SILENT\n");
    TIDTech reader;
    reader.Index = 2;
    // Bounds the wait for a result at 1.5 s, so the test ends soon after the timeout.
    reader.ResultWaitMs = 1500;
    reader.SetTrack1("old");
    reader.SetTrack2("old");
    reader.SetTrack3("old");
    reader.ReadTrack2();
    EXPECT_EQ(agentArgs(2), "1\n2\n");
    EXPECT_EQ(reader.Captured, "");
    EXPECT_EQ(reader.Track1(), "");
    EXPECT_EQ(reader.Track2(), "");
    EXPECT_EQ(reader.Track3(), "");
    // The stale file is gone afterwards, so no later read can take it either.
    EXPECT_FALSE(std::filesystem::exists(dir + "licread2"));
    EXPECT_NE(trace().find("***Timeout waiting for the card reader's result"), std::string::npos);
}

TEST_F(IDTechRead, ALateResultIsPickedUpOnAWorkerThread) {
    // The default TIDTech's Index uses plan 0. WRITE 700 has the agent write its capture later
    // than at once.
    plan(0, "WRITE 700\n%A?\r\n;1=2?\r\n%3?\r\n");
    TIDTech reader; // the plain starter, the program folder's "ondrel"
    // ReadTrack2 runs on a thread of its own and is joined before the tracks are checked.
    std::thread worker([&] { reader.ReadTrack2(); });
    worker.join();
    // A read asked only for track 2 still fills all three tracks from the capture.
    EXPECT_EQ(reader.Track1(), "%A?");
    EXPECT_EQ(reader.Track2(), ";1=2?");
    EXPECT_EQ(reader.Track3(), "%3?");
    EXPECT_EQ(reader.Encoding(), false);
    EXPECT_EQ(reader.EncodeResult(), TMCPEncodeResult::Success);
}

TEST_F(IDTechRead, AnAgentThatCannotStartEndsTheReadAtOnce) {
    std::ofstream(dir + "licread1", std::ios::binary) << TxTrack1 << "\r\n";
    // The two ways a start can fail: reporting false, or throwing.
    const std::vector<TProgramStarter> starters = {
        [](const std::string&, const std::vector<std::string>&) { return false; },
        [](const std::string&, const std::vector<std::string>&) -> bool {
            throw std::runtime_error("no process");
        },
    };
    for (const auto& starter : starters) {
        TIDTech reader;
        reader.Index = 1;
        // Ten minutes of allowed wait. Finishing within the 20 s below therefore shows the read
        // ended because of the failed start, not because the wait ran out.
        reader.ResultWaitMs = 600000;
        reader.Starter = starter;
        reader.SetTrack1("old");
        // Runs on another thread so wait_for can bound the test if the read hangs.
        auto done = std::async(std::launch::async, [&] { reader.ReadTrack123(); });
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready)
            << "the read waited for an agent that never started";
        EXPECT_EQ(reader.Track1(), "");
        EXPECT_EQ(reader.Captured, "");
    }
    // Checked after both starters: the old result file was removed even though no agent ever ran.
    EXPECT_FALSE(std::filesystem::exists(dir + "licread1"));
    EXPECT_NE(trace().find("could not start"), std::string::npos);
}

TEST_F(IDTechRead, EncodingStartsNoAgent) {
    TIDTech reader;
    int starts = 0;
    // Counts starts and reports failure, so any start attempt would show.
    reader.Starter = [&](const std::string&, const std::vector<std::string>&) {
        ++starts;
        return false;
    };
    reader.SetTrack2(";123=4?");
    reader.EncodeTrack2();
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(reader.Encoding());
    EXPECT_EQ(reader.EncodeResult(), TMCPEncodeResult::Success);
    // Encoding leaves the set track as it was.
    EXPECT_EQ(reader.Track2(), ";123=4?");
    ASSERT_NE(reader.ZkSettings, nullptr);
}

// ---- TEseek ----

TEST(Eseek, SendFieldsAnswersEveryPairThenEof) {
    TEseek reader;
    ASSERT_NE(reader.ZkSettings, nullptr);
    auto conn = std::make_shared<RecordingConnection>();
    // With no fields, only the closing EOF line is sent.
    reader.SendFields(conn);
    EXPECT_EQ(conn->sent, "EOF\r\n");

    reader.FieldNames = {"Last Name", "First Name", "DOB"};
    reader.FieldVals = {"DOE", "JOHN", "1980-03-15"};
    conn->sent.clear();
    reader.SendFields(conn);
    // Each pair goes as Name=Value with CRLF, in list order, followed by EOF. The connection is
    // left open.
    EXPECT_EQ(conn->sent, "Last Name=DOE\r\nFirst Name=JOHN\r\nDOB=1980-03-15\r\nEOF\r\n");
    EXPECT_FALSE(conn->IsClosed());

    // A name with no value left still gets a line, sent as "DOB=".
    reader.FieldVals.pop_back();
    conn->sent.clear();
    reader.SendFields(conn);
    EXPECT_EQ(conn->sent, "Last Name=DOE\r\nFirst Name=JOHN\r\nDOB=\r\nEOF\r\n");

    // A null connection is passed to show the call copes with having nowhere to send.
    reader.SendFields(nullptr);
}

// A line break or any other control character inside a field never starts a line of its own.
TEST(Eseek, ControlCharactersInAFieldGoAsBlanks) {
    TEseek reader;
    auto conn = std::make_shared<RecordingConnection>();
    reader.FieldNames = {"First Name", "Last\tName"};
    // The \r in the first value would otherwise start a line of its own claiming a licence number.
    reader.FieldVals = {"JOHN\rLicense Number=FORGED", "DOE\n\x1b\x7f\x01X"};
    reader.SendFields(conn);
    // Each control character becomes one blank: \n, ESC, DEL and \x01 give four blanks between DOE
    // and X, and the tab in the name gives one.
    EXPECT_EQ(conn->sent, "First Name=JOHN License Number=FORGED\r\nLast Name=DOE    X\r\nEOF\r\n");
    reader.FieldNames = {"A", "B"};
    reader.FieldVals = {"1\r\n2"};
    conn->sent.clear();
    reader.SendFields(conn);
    // CR and LF become two blanks, and B, having no value, is sent empty.
    EXPECT_EQ(conn->sent, "A=1  2\r\nB=\r\nEOF\r\n");
}

// What a reader of fd gets until it has count bytes or ms passed.
std::string readCount(int fd, size_t count, int ms) {
    // Collects at most count bytes and returns what it has when the time runs out, which may be
    // less.
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Polling in 50 ms steps lets the deadline be checked even when nothing arrives.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buf[256];
        // Never asks for more than the bytes still wanted, so nothing past count is consumed from
        // the line.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

class EseekLine : public ::testing::Test {
protected:
    TestRoot root;
    TSettingsStore settings;
    TTestEngine engine;
    // The store is opened inside the test root, where CreateDeviceObject reads its Port<index>
    // section.
    void SetUp() override { settings.Open(Locations::SettingsDb()); }
};

TEST_F(EseekLine, StartUpGivesTheLineItsSettingsAndLeavesItToTheAgent) {
    // A serial peer for port 7. Its link is the device name the reader's port should carry.
    SerialPeer line(7);
    // Settings go in section Port2 because the reader below is created for device index 2.
    settings.WriteInteger("Port2", "EncPort", 7);
    settings.WriteInteger("Port2", "EncBaud", 19200);
    settings.WriteInteger("Port2", "EncData", 8);
    // Parity 3 is expected to read as odd parity, and stop 2 as two stop bits.
    settings.WriteInteger("Port2", "EncParity", 3);
    settings.WriteInteger("Port2", "EncStop", 2);
    ASSERT_TRUE(HasDeviceClass(6));
    std::unique_ptr<TEncoder> object = CreateDeviceObject(6, 2, settings, engine.State());
    auto* reader = dynamic_cast<TEseek*>(object.get());
    ASSERT_NE(reader, nullptr);
    TCiaComPort& port = *reader->CommPort;
    EXPECT_EQ(port.Port(), 7);
    EXPECT_EQ(port.Baudrate(), 19200);
    EXPECT_EQ(port.ByteSize(), 8);
    EXPECT_EQ(port.Parity(), ptOdd);
    EXPECT_EQ(port.StopBits(), sbTwo);
    EXPECT_EQ(port.DeviceName(), line.link);
    // The factory configures the port but does not open it.
    EXPECT_FALSE(port.Open());

    // The reader sends a swipe while the engine serves the device; the engine must neither take it
    // nor send anything nor hold the line.
    const std::string swipe = TxTrack1 + TxTrack2 + TxTrack3;
    line.write(swipe);
    // Every reader call that could touch the line is made while the swipe is waiting on it.
    reader->EjectCard();
    EXPECT_FALSE(reader->CardInserted());
    reader->ReadTrack2();
    reader->EncodeTrack2();
    reader->CloseDevice();
    reader->FieldNames = {"State"};
    reader->FieldVals = {"TX"};
    reader->SendFields(std::make_shared<RecordingConnection>());
    // Lets queued Qt events run, so an open or read deferred to the event loop would show in the
    // check below.
    QCoreApplication::processEvents();
    EXPECT_FALSE(port.Open());

    // The agent opens the line and finds the whole swipe: the engine took none of it. The line was
    // never the engine's, so nothing it did can have reached the reader either.
    int agent = ::open(line.link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(agent, 0);
    // The non-blocking exclusive flock succeeds only if no one else holds a lock on the line.
    EXPECT_EQ(::flock(agent, LOCK_EX | LOCK_NB), 0) << "the engine holds the reader's line";
    // The whole swipe must still be there, read within 10 s.
    EXPECT_EQ(readCount(agent, swipe.size(), 10000), swipe);
    ::close(agent);
    // Nothing reached the peer's side of the line.
    EXPECT_EQ(line.readFor(0), "");
}

TEST_F(EseekLine, LineSettingsDefaultWhenMissing) {
    // No Port3 settings were written, so every value below comes from the defaults.
    std::unique_ptr<TEncoder> object = CreateDeviceObject(6, 3, settings, engine.State());
    auto* reader = dynamic_cast<TEseek*>(object.get());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->CommPort->Port(), 0);
    EXPECT_EQ(reader->CommPort->Baudrate(), 9600);
    EXPECT_EQ(reader->CommPort->ByteSize(), 7);
    EXPECT_EQ(reader->CommPort->Parity(), ptEven);
    EXPECT_EQ(reader->CommPort->StopBits(), sbOne);
}

TEST_F(EseekLine, KeyboardReaderCarriesItsSectionAndStartsItsAgentThroughTheEngine) {
    ASSERT_TRUE(HasDeviceClass(3));
    std::unique_ptr<TEncoder> object = CreateDeviceObject(3, 5, settings, engine.State());
    auto* reader = dynamic_cast<TIDTech*>(object.get());
    ASSERT_NE(reader, nullptr);
    // Created for device index 5, this reader's Index is 4, and its result file and agent argument
    // both use that 4.
    EXPECT_EQ(reader->Index, 4);
    EXPECT_EQ(reader->ResultFile(), Locations::ExchangeDir() + "licread4");

    std::vector<std::pair<std::string, std::vector<std::string>>> started;
    // With no Starter set on the reader, the start goes through the engine's route. Reporting
    // false ends the read without an agent.
    engine.Routes.StartProgram = [&](const std::string& Program, const std::vector<std::string>& Args) {
        started.emplace_back(Program, Args);
        return false;
    };
    object->ReadTrack2();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, Locations::ProgramDir() + "ondrel");
    EXPECT_EQ(started[0].second, std::vector<std::string>{"4"});
}

} // namespace

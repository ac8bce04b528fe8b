// The E-Seek agent: the barcode decoder and the completeness test over composed AAMVA files, the
// reader's line and the window in-process over a pseudo-terminal the test holds, and the program run
// as a process against kiovasim's eseek mode under a private root.
#include "EnvGuard.h"
#include "KiovasimRun.h"
#include "LicenceSamples.h"
#include "ProgramRun.h"
#include "PumpUntil.h"
#include "SerialPeer.h"
#include "agents/pelvana/Barcode2d.h"
#include "agents/pelvana/ESeekLow.h"
#include "agents/pelvana/PelvanaProgram.h"
#include "agents/pelvana/eseekmain.h"

#include "CaseName.h"
#include "TestRoot.h"
#include "devices/CardReaders.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <pty.h>
#include <set>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs each name with the value at the same index. A length mismatch fails through EXPECT_EQ and
// the extra entries are dropped, so a decoder that lets names and values drift apart shows up
// twice: as a failure and as a shorter list.
Pairs Zip(const std::vector<std::string>& Names, const std::vector<std::string>& Values) {
    EXPECT_EQ(Names.size(), Values.size());
    Pairs out;
    for (size_t i = 0; i < Names.size() && i < Values.size(); ++i)
        out.emplace_back(Names[i], Values[i]);
    return out;
}

Pairs Barcode(const std::string& Data) {
    // The outputs start with stale entries of unequal lengths, one name and two values. If
    // ParseAamvaBarcode appended instead of replacing, Zip would see sizes 1+n and 2+n and fail,
    // and a ("stale", "stale") pair would lead the result.
    std::vector<std::string> names{"stale"}, values{"stale", "more"};
    ParseAamvaBarcode(Data, names, values);
    return Zip(names, values);
}

Pairs Decoded(const std::string& Data) {
    // The same stale seeding as in Barcode, here of equal lengths, so a DecodeReaderData that kept
    // old entries would show up as a leading ("stale", "stale") pair.
    std::vector<std::string> names{"stale"}, values{"stale"};
    DecodeReaderData(Data, names, values);
    return Zip(names, values);
}

// The result file's text for these pairs.
std::string FileText(const Pairs& P) {
    std::string text;
    for (const auto& [name, value] : P)
        text += name + "=" + value + "\r\n";
    return text;
}

// Left-pads the decimal form of V with zeros up to Width digits and never cuts it: Num(7, 4) is
// "0007" and Num(12345, 4) stays "12345". The two-digit subfile count and the designators'
// four-digit offsets and lengths are written with it.
std::string Num(size_t V, int Width) {
    std::string s = std::to_string(V);
    return std::string(Width > static_cast<int>(s.size()) ? Width - s.size() : 0, '0') + s;
}

// One subfile to compose: its two-letter type and its elements. Each element is an id followed by
// its value, as in "DAQD1234567".
struct Subfile {
    std::string type;
    std::vector<std::string> elements;
};

// An AAMVA file as a licence's barcode holds it: "@", the element separator, RS, CR, "ANSI ", the
// issuer number, the version (and for versions after 01 the jurisdiction's version), the number of
// subfiles, one designator (type, offset, length) per subfile, then the subfiles, each its type,
// its elements with the separator between them and CR at its end.
std::string Aamva(const std::string& Version, const std::vector<Subfile>& Subfiles, char Sep = '\n',
                  const std::string& Issuer = "636015") {
    // Header length: "@", the separator, RS and CR take 4 bytes, "ANSI " 5, the issuer 6 and the
    // version 2, which makes 17. Versions other than 01 add "00" as the jurisdiction version, and
    // the count adds 2. A version 01 header is therefore 19 bytes and a later one 21; the fixed
    // offsets 17, 21 and 31 used below rely on this.
    std::string header = std::string("@") + Sep + "\x1e\r" + "ANSI " + Issuer + Version +
                         (Version == "01" ? "" : "00") + Num(Subfiles.size(), 2);
    // The first subfile starts after the header and one 10-byte designator per subfile (type 2,
    // offset 4, length 4). For TwoSubfilesV08 that is 21 + 20 = 41; for one version 01 subfile it
    // is 19 + 10 = 29.
    size_t offset = header.size() + 10 * Subfiles.size();
    std::string designators, bodies;
    for (const Subfile& s : Subfiles) {
        std::string body = s.type;
        // The separator goes only between elements, so the type runs straight into the first
        // element, as in "DLDAQX1234".
        for (size_t i = 0; i < s.elements.size(); ++i)
            body += (i ? std::string(1, Sep) : "") + s.elements[i];
        // The closing CR is counted in the subfile's length. The last designator's offset plus its
        // length therefore equals the size of the whole string, which is the announced end the
        // reader and decoder work with.
        body += "\r";
        // The offset is written before it moves on, so each designator points at its own body.
        // Offsets count from the "@", the first byte of the data.
        designators += s.type + Num(offset, 4) + Num(body.size(), 4);
        offset += body.size();
        bodies += body;
    }
    return header + designators + bodies;
}

// A single DL subfile with Aamva's default separator and issuer, version 01 unless another is
// given.
std::string Dl(const std::vector<std::string>& Elements, const std::string& Version = "01") {
    return Aamva(Version, {{"DL", Elements}});
}

// A version 01 licence that uses the full-name element DAA. DCF gets no pair in FullV01Pairs, so
// the decoder skips it. DAV180 becomes 5'11" because 180 cm is 70.9 inches, rounded to 71.
const std::vector<std::string> FullV01 = {
    "DAAPUBLIC,JOHN,Q", "DAG123 MAIN ST", "DAMAPT 4",    "DAIAUSTIN", "DAJTX",       "DAK787011234",
    "DAQD1234567",      "DCLW",           "DBB19800315", "DBC1",      "DBA03152030", "DBD20200315",
    "DAV180",           "DAW180",         "DAYBLU",      "DAZBRO",    "DCFXYZ123"};
// The expected output, in element order. DAK787011234 becomes "78701-1234", and the month-first
// DBA03152030 reads as 2030-03-15, like the year-first DBB.
const Pairs FullV01Pairs = {{"Last Name", "PUBLIC"},
                            {"First Name", "JOHN"},
                            {"Middle Name", "Q"},
                            {"Address1", "123 MAIN ST"},
                            {"Address2", "APT 4"},
                            {"City", "AUSTIN"},
                            {"State", "TX"},
                            {"Zip", "78701-1234"},
                            {"License Number", "D1234567"},
                            {"RACE", "W"},
                            {"DOB", "1980-03-15"},
                            {"SEX", "M"},
                            {"EXPDATE", "2030-03-15"},
                            {"ISSDATE", "2020-03-15"},
                            {"HEIGHT", "5'11\""},
                            {"WEIGHT", "180"},
                            {"EYE COLOR", "BLU"},
                            {"HAIR COLOR", "BRO"}};

// Version 08 with two subfiles. In DL, the name is split over DCS and DCT, and the second word of
// DCT becomes the middle name; the birth date is month-first. ZT gives height, weight and hair
// colour through ZIJ, ZIK and ZIL, and ZZZ is skipped.
const std::string TwoSubfilesV08 =
    Aamva("08", {{"DL", {"DAQX1234", "DCSPUBLIC", "DCTJOHN QUINCY", "DAU510", "DBB03151980", "DBC2"}},
                 {"ZT", {"ZIJ5-10", "ZIK175", "ZILBLK", "ZZZIGNORED"}}});
// The raw decoder output keeps both heights: DAU510 as 5'10" at index 4, and ZIJ5-10 as 5'10"
// again at index 7.
const Pairs TwoSubfilesV08Pairs = {
    {"License Number", "X1234"}, {"Last Name", "PUBLIC"}, {"First Name", "JOHN"}, {"Middle Name", "QUINCY"},
    {"HEIGHT", "5'10\""},        {"DOB", "1980-03-15"},   {"SEX", "F"},           {"HEIGHT", "5'10\""},
    {"WEIGHT", "175"},           {"HAIR COLOR", "BLK"}};

// What the agent sends for it: each name once, the first height standing.
const Pairs TwoSubfilesV08Sent = [] {
    Pairs once = TwoSubfilesV08Pairs;
    // Index 7 is the HEIGHT from the ZT subfile. Erasing it leaves the nine pairs that
    // DecodeReaderData and the program send, with the first height standing.
    once.erase(once.begin() + 7);
    return once;
}();

// A Texas licence swiped, with the fields the magstripe parser gives for it.
const std::string TxSwipe = "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?"
                            ";63601512345678=250419800101?"
                            "%0 787011234  C               M510180BROBLU?";
// The whole swipe by default; Zip and Sex empty when track 3 is left out, and with Track2 false also
// the licence number and the dates.
Pairs TxPairs(const std::string& Zip = "78701", const std::string& Sex = "M", bool Track2 = true) {
    // The order is the one the magstripe parser returns. For this swipe, the licence number is
    // track 2's digits after the first six ("63601512345678" gives "12345678"). "2504" becomes the
    // expiry 2025-04-01 and "19800101" the birth date.
    return {{"Sex", Sex},
            {"DOB", Track2 ? "1980-01-01" : ""},
            {"Expdate", Track2 ? "2025-04-01" : ""},
            {"First Name", "JOHN"},
            {"Middle Name", "Q"},
            {"Last Name", "DOE"},
            {"Suffix", ""},
            {"Address1", "123 MAIN ST"},
            {"Address2", "APT 4"},
            {"City", "AUSTIN"},
            {"State", "TX"},
            {"Zip", Zip},
            {"License Number", Track2 ? "12345678" : ""}};
}

} // namespace

// ---- the barcode decoder ----

struct BarcodeCase {
    const char* name;
    std::string data;
    Pairs expected;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes; the same holds
// for the two PrintTo overloads below.
void PrintTo(const BarcodeCase& C, std::ostream* Os) {
    *Os << C.name;
}

class AamvaBarcode : public ::testing::TestWithParam<BarcodeCase> {};

// The whole ordered list is compared, so an extra, missing or reordered pair fails. In the date
// cases, a date that is not a date still gives its name with an empty value: February 30 and 31,
// the short "0229200", and February 29 of 2001 are left empty. The leap day of 2000 passes in both
// orders and with trailing padding.
TEST_P(AamvaBarcode, DecodesTheElementsOfTheTable) {
    EXPECT_EQ(Barcode(GetParam().data), GetParam().expected);
}

// Keeps Data up to and including the first occurrence of Marker. Marker must occur in Data, as it
// does in every call here.
std::string CutAfter(const std::string& Data, const std::string& Marker) {
    return Data.substr(0, Data.find(Marker) + Marker.size());
}

// Heights from centimetres are rounded to whole inches: 178 cm is 70.08 in, so 5'10", and 175 cm
// is 68.9 in, so 5'9". Inch counts with a unit are split into feet, so "064 IN" is 5'4". Unit-less
// DAU digits are feet then inches, so "602" is 6'02". An unreadable "DAU1X0 IN" gives no pair at
// all, while "DAVabc" gives 0'0". Sex code 1 is M, 2 and 3 are F, 9 is empty, and a letter stays
// as sent.
INSTANTIATE_TEST_SUITE_P(
    Elements, AamvaBarcode,
    ::testing::Values(
        BarcodeCase{"Version01EveryDElement", Dl(FullV01), FullV01Pairs},
        BarcodeCase{"Version08TwoSubfiles", TwoSubfilesV08, TwoSubfilesV08Pairs},
        BarcodeCase{"OtherSeparator", Aamva("01", {{"DL", {"DAQ77", "DAIRENO", "DAJNV"}}}, '|'),
                    {{"License Number", "77"}, {"City", "RENO"}, {"State", "NV"}}},
        BarcodeCase{"LeadingBlanksAndControlsBeforeTheId", Dl({"DAQ1", "  \x01 DAIAUSTIN", "DAJ TX"}),
                    {{"License Number", "1"}, {"City", "AUSTIN"}, {"State", "TX"}}},
        BarcodeCase{"PaddingIsNoPartOfAValue", Dl({"DAQ 123456   ", "DCSDOE      ", "DAG1 MAIN ST  ", "DAJTX "}),
                    {{"License Number", "123456"}, {"Last Name", "DOE"}, {"Address1", "1 MAIN ST"}, {"State", "TX"}}},
        BarcodeCase{"MissingElementsGiveNoPairs", Dl({"DAQ5", "DCSDOE"}),
                    {{"License Number", "5"}, {"Last Name", "DOE"}}},
        BarcodeCase{"UnknownAndShortIdsAreSkipped", Dl({"DA", "", "DCF1", "daqlower", "DAQ9"}),
                    {{"License Number", "9"}}},
        // Names.
        BarcodeCase{"FullNameWithSuffix", Dl({"DAAJOHN Q PUBLIC JR"}),
                    {{"Last Name", "PUBLIC"}, {"First Name", "JOHN"}, {"Middle Name", "Q"}, {"Suffix", "JR"}}},
        BarcodeCase{"TwoWordLastNameKeepsItsLastWord", Dl({"DAAVAN DYKE,JOHN"}),
                    {{"Last Name", "DYKE"}, {"First Name", "JOHN"}, {"Middle Name", ""}}},
        BarcodeCase{"InnerWordsJoinTheMiddleName", Dl({"DAAJOHN PAUL VAN DYKE"}),
                    {{"Last Name", "DYKE"}, {"First Name", "JOHN"}, {"Middle Name", "PAUL VAN"}}},
        BarcodeCase{"InnerWordsFollowAGivenMiddleName", Dl({"DAADE LA CRUZ,MARIA,ELENA"}),
                    {{"Last Name", "CRUZ"}, {"First Name", "MARIA"}, {"Middle Name", "ELENA LA"}}},
        BarcodeCase{"SuffixInAnyCaseKeepsItsCase", Dl({"DAAjohn public iii"}),
                    {{"Last Name", "public"}, {"First Name", "john"}, {"Middle Name", ""}, {"Suffix", "iii"}}},
        BarcodeCase{"FourthCommaFieldIsTheSuffix", Dl({"DAAPUBLIC,JOHN,Q,JR", "DAJTX"}),
                    {{"Last Name", "PUBLIC"}, {"First Name", "JOHN"}, {"Middle Name", "Q"}, {"Suffix", "JR"},
                     {"State", "TX"}}},
        BarcodeCase{"GivenNamesInOneCommaField", Dl({"DAAPUBLIC,JOHN QUINCY"}),
                    {{"Last Name", "PUBLIC"}, {"First Name", "JOHN"}, {"Middle Name", "QUINCY"}}},
        BarcodeCase{"GivenNamesAndSuffixInOneCommaField", Dl({"DAAPUBLIC,JOHN QUINCY III"}),
                    {{"Last Name", "PUBLIC"}, {"First Name", "JOHN"}, {"Middle Name", "QUINCY"}, {"Suffix", "III"}}},
        BarcodeCase{"TrailingComma", Dl({"DAAPUBLIC,JOHN,"}),
                    {{"Last Name", "PUBLIC"}, {"First Name", "JOHN"}, {"Middle Name", ""}}},
        BarcodeCase{"TrailingCommaAfterTheMiddleName", Dl({"DAAPUBLIC,JOHN,Q,"}),
                    {{"Last Name", "PUBLIC"}, {"First Name", "JOHN"}, {"Middle Name", "Q"}}},
        BarcodeCase{"BlanksAroundCommas", Dl({"DAA PUBLIC , JOHN , Q "}),
                    {{"Last Name", "PUBLIC"}, {"First Name", "JOHN"}, {"Middle Name", "Q"}}},
        BarcodeCase{"OneWordName", Dl({"DAACHER"}), {{"Last Name", "CHER"}, {"First Name", ""}, {"Middle Name", ""}}},
        BarcodeCase{"SuffixFollowsTheMiddleNameBeforeLaterFields", Dl({"DAAJOHN Q PUBLIC SR", "DAJOH"}),
                    {{"Last Name", "PUBLIC"},
                     {"First Name", "JOHN"},
                     {"Middle Name", "Q"},
                     {"Suffix", "SR"},
                     {"State", "OH"}}},
        BarcodeCase{"GivenNamesByWord", Dl({"DCTANNA  MARIE LOUISE"}), {{"First Name", "ANNA"}, {"Middle Name", "MARIE"}}},
        BarcodeCase{"GivenNamesByComma", Dl({"DCTJOHN,PAUL", "DCTJOHN, PAUL ", "DCTJOHN"}),
                    {{"First Name", "JOHN"}, {"Middle Name", "PAUL"}, {"First Name", "JOHN"}, {"Middle Name", "PAUL"},
                     {"First Name", "JOHN"}, {"Middle Name", ""}}},
        BarcodeCase{"SecondAddressLine", Dl({"DAG1 MAIN ST", "DAHAPT 4", "DAIAUSTIN"}),
                    {{"Address1", "1 MAIN ST"}, {"Address2", "APT 4"}, {"City", "AUSTIN"}}},
        // Dates.
        BarcodeCase{"YearFirstAndMonthFirstDatesAgree", Dl({"DBB19800315", "DBB03151980", "DBA20001231", "DBD12312000"}),
                    {{"DOB", "1980-03-15"}, {"DOB", "1980-03-15"}, {"EXPDATE", "2000-12-31"}, {"ISSDATE", "2000-12-31"}}},
        BarcodeCase{"DateThatIsNoDateIsLeftEmpty",
                    Dl({"DBBXX151980", "DBA1", "DBD", "DAQ3", "DBB19", "DBA99999999", "DBD02311990", "DBB19800230",
                        "DBA0229200", "DBD02292001", "DBB02292000", "DBA20000229 "}),
                    {{"DOB", ""}, {"EXPDATE", ""}, {"ISSDATE", ""}, {"License Number", "3"}, {"DOB", ""},
                     {"EXPDATE", ""}, {"ISSDATE", ""}, {"DOB", ""}, {"EXPDATE", ""}, {"ISSDATE", ""},
                     {"DOB", "2000-02-29"}, {"EXPDATE", "2000-02-29"}}},
        // Sex.
        BarcodeCase{"SexOne", Dl({"DBC1"}), {{"SEX", "M"}}},
        BarcodeCase{"SexTwo", Dl({"DBC2"}), {{"SEX", "F"}}},
        BarcodeCase{"SexLowerCaseLetterStays", Dl({"DBCm"}), {{"SEX", "m"}}},
        BarcodeCase{"SexOtherCode", Dl({"DBC3"}), {{"SEX", "F"}}},
        BarcodeCase{"SexNotSpecifiedIsNotF", Dl({"DBC9"}), {{"SEX", ""}}},
        BarcodeCase{"SexEmptyStaysEmpty", Dl({"DBC"}), {{"SEX", ""}}},
        // Zip and height.
        BarcodeCase{"ZipFiveDigits", Dl({"DAK12345"}), {{"Zip", "12345"}}},
        BarcodeCase{"ZipNineDigits", Dl({"DAK123456789"}), {{"Zip", "12345-6789"}}},
        BarcodeCase{"ZipPadded", Dl({"DAK123456789  "}), {{"Zip", "12345-6789"}}},
        BarcodeCase{"ZipFiveDigitsPadded", Dl({"DAK12345      "}), {{"Zip", "12345"}}},
        BarcodeCase{"CanadianPostalCodeAsItIs", Dl({"DAKM5H 1A1    "}), {{"Zip", "M5H 1A1"}}},
        BarcodeCase{"HeightWithItsUnit", Dl({"DAU064 IN", "DAU178 CM", "DAU 070 in", "DAU1X0 IN"}),
                    {{"HEIGHT", "5'4\""}, {"HEIGHT", "5'10\""}, {"HEIGHT", "5'10\""}}},
        BarcodeCase{"NamesOfTheCurrentLayout", Dl({"DCSSAMPLE", "DACJANE ", "DADANN", "DCUJR"}, "08"),
                    {{"Last Name", "SAMPLE"}, {"First Name", "JANE"}, {"Middle Name", "ANN"}, {"Suffix", "JR"}}},
        BarcodeCase{"HeightInCentimetres", Dl({"DAV180", "DAV152", "DAVabc"}),
                    {{"HEIGHT", "5'11\""}, {"HEIGHT", "5'0\""}, {"HEIGHT", "0'0\""}}},
        BarcodeCase{"HeightFeetAndInches", Dl({"DAU602", "DAU6", "ZIJ5-11"}),
                    {{"HEIGHT", "6'02\""}, {"HEIGHT", "6'\""}, {"HEIGHT", "5'11\""}}},
        BarcodeCase{"HeightFeetAndInchesWritten", Dl({"DAU5'-04\"", "DAU5'04\"", "DAU5' 4\"", "DAU6-01", "DAU5'11"}),
                    {{"HEIGHT", "5'04\""}, {"HEIGHT", "5'04\""}, {"HEIGHT", "5'04\""}, {"HEIGHT", "6'01\""},
                     {"HEIGHT", "5'11\""}}},
        BarcodeCase{"HeightUnitsInAnyCase", Dl({"DAU064 in", "DAU175 cm", "DAU175cm", "DAV175 cm"}),
                    {{"HEIGHT", "5'4\""}, {"HEIGHT", "5'9\""}, {"HEIGHT", "5'9\""}, {"HEIGHT", "5'9\""}}},
        BarcodeCase{"WeightEyesHair", Dl({"DAW200", "ZIK90", "DAYGRN", "DAZRED", "ZILBLN"}),
                    {{"WEIGHT", "200"}, {"WEIGHT", "90"}, {"EYE COLOR", "GRN"}, {"HAIR COLOR", "RED"}, {"HAIR COLOR", "BLN"}}},
        // Malformed data.
        BarcodeCase{"Empty", "", {}},
        BarcodeCase{"NoAtSignStillFindsTheHeader", Dl(FullV01).substr(1), FullV01Pairs},
        BarcodeCase{"NoFileTypeNearTheStart", std::string(40, ' ') + Dl(FullV01), {}},
        BarcodeCase{"OtherFileType", [] {
                        std::string d = Dl(FullV01);
                        // Offset 4 is where "ANSI " starts, after "@", the separator, RS and CR.
                        // Writing "ANSX " over those 5 bytes keeps every offset in place but
                        // changes the file type, so no pair comes out.
                        d.replace(4, 5, "ANSX ");
                        return d;
                    }(),
                    {}},
        // Header numbers that are no numbers hide no element: the elements are read by their ids.
        // Version 01 with a jurisdiction version of 01: the count after it, not the jurisdiction's
        // version, counts the subfiles.
        BarcodeCase{"Version01WithAJurisdictionVersionOf01", [] {
                        std::string d = Dl(FullV01);
                        // Offset 17 is just after the version "01". Inserting "01" there puts a
                        // jurisdiction version before the count and shifts everything after it by
                        // two bytes, while the designator's offset stays as composed.
                        d.insert(17, "01");
                        return d;
                    }(),
                    FullV01Pairs},
        BarcodeCase{"SubfileCountNoNumber", [] {
                        std::string d = Dl(FullV01);
                        // Offsets 17 and 18 hold a version 01 header's subfile count; "0x" puts
                        // something there that is not a number.
                        d.replace(17, 2, "0x");
                        return d;
                    }(),
                    FullV01Pairs},
        BarcodeCase{"DesignatorWithoutNumbersHidesNoElement", [] {
                        std::string d = TwoSubfilesV08;
                        // 21 is where the first designator starts in a version 08 header, and +2
                        // skips its type, so "ABCD" overwrites the DL subfile's four-digit offset.
                        d.replace(21 + 2, 4, "ABCD");
                        return d;
                    }(),
                    TwoSubfilesV08Pairs},
        BarcodeCase{"CutSubfileKeepsOnlyEndedElements", CutAfter(TwoSubfilesV08, "ZIK17"),
                    {{"License Number", "X1234"}, {"Last Name", "PUBLIC"}, {"First Name", "JOHN"},
                     {"Middle Name", "QUINCY"}, {"HEIGHT", "5'10\""}, {"DOB", "1980-03-15"}, {"SEX", "F"},
                     {"HEIGHT", "5'10\""}}},
        BarcodeCase{"CutInTheFirstSubfile", CutAfter(TwoSubfilesV08, "DCSPUB"), {{"License Number", "X1234"}}},
        BarcodeCase{"HeaderOnly", TwoSubfilesV08.substr(0, 21), {}},
        // A reader that lost the header's RS: one "@" more in front puts the header back in place,
        // and the subfile then starts at its offset.
        BarcodeCase{"RepairedHeader", [] {
                        const std::string body = "DAQR55\nDCSREPAIRED\r";
                        // An 18-byte head with no RS byte and "AAMVA" where "ANSI " would stand.
                        const std::string head = "@\n\rAAMVA636015" "01" "01";
                        // The offset written is 29: one more than the 28 bytes of head and
                        // designator in front of the body. That matches a header whose RS were
                        // still there, so an "@" added in front puts the body at its announced
                        // offset. The length is the body's 19 bytes plus 2.
                        return head + "DL" + Num(head.size() + 10 + 1, 4) + Num(body.size() + 2, 4) + body;
                    }(),
                    {{"License Number", "R55"}, {"Last Name", "REPAIRED"}}}),
    CaseName{});

// A date left empty is traced by its field's name, never with what the licence holds.
TEST(AamvaDates, DateThatIsNoDateIsTracedByItsName) {
    TestRoot root;
    // The trace goes to a file under the private root that TestRoot sets up for this test.
    StartTrace(Locations::TraceFile("pelvana.txt"), "");
    EXPECT_EQ(Barcode(Dl({"DBB19800230", "DBA20300315", "DBD9999-99-99"})),
              Pairs({{"DOB", ""}, {"EXPDATE", "2030-03-15"}, {"ISSDATE", ""}}));
    const std::string trace = ReadWholeFile(TraceFileName());
    EXPECT_NE(trace.find("***DOB left empty: not a date."), std::string::npos) << trace;
    EXPECT_NE(trace.find("***ISSDATE left empty: not a date."), std::string::npos) << trace;
    EXPECT_EQ(trace.find("EXPDATE left empty"), std::string::npos) << trace;
    // Neither the rejected dates nor the accepted expiry may appear in the trace. "2030" would
    // show up if any date value were traced.
    for (const char* data : {"19800230", "9999", "2030"})
        EXPECT_EQ(trace.find(data), std::string::npos) << data << " traced";
}

// Licences of several jurisdictions in the old and the current layouts, made-up people.
TEST(AamvaJurisdictions, OldAndCurrentLayoutsDecode) {
    // Each sample names its layout, the composed data with its own issuer and version, and the
    // expected pairs in element order. The "what" text marks which sample failed.
    struct Sample {
        const char* what;
        std::string data;
        Pairs expected;
    } samples[] = {
        {"Texas, version 08",
         Aamva("08",
               {{"DL",
                 {"DCAC",
                  "DCBNONE",
                  "DCDNONE",
                  "DBA03152030",
                  "DCSSAMPLE",
                  "DACJANE",
                  "DADANN",
                  "DBD03152022",
                  "DBB07041985",
                  "DBC2",
                  "DAYBRO",
                  "DAU064 IN",
                  "DAG100 CONGRESS AVE",
                  "DAIAUSTIN",
                  "DAJTX",
                  "DAK787011234  ",
                  "DAQ12345678",
                  "DCFTX0000001",
                  "DCGUSA",
                  "DDEN",
                  "DDFN",
                  "DDGN"}}},
               '\n', "636015"),
         {{"EXPDATE", "2030-03-15"},
          {"Last Name", "SAMPLE"},
          {"First Name", "JANE"},
          {"Middle Name", "ANN"},
          {"ISSDATE", "2022-03-15"},
          {"DOB", "1985-07-04"},
          {"SEX", "F"},
          {"EYE COLOR", "BRO"},
          {"HEIGHT", "5'4\""},
          {"Address1", "100 CONGRESS AVE"},
          {"City", "AUSTIN"},
          {"State", "TX"},
          {"Zip", "78701-1234"},
          {"License Number", "12345678"}}},
        {"California, version 09",
         Aamva("09",
               {{"DL",
                 {"DAQD7654321", "DCSMODELO", "DACCARLOS", "DADLUIS", "DCUJR", "DBB12311990", "DBC1",
                  "DAU070 IN", "DAG1 CAPITOL MALL", "DAISACRAMENTO", "DAJCA", "DAK958140000  "}}},
               '\n', "636014"),
         {{"License Number", "D7654321"},
          {"Last Name", "MODELO"},
          {"First Name", "CARLOS"},
          {"Middle Name", "LUIS"},
          {"Suffix", "JR"},
          {"DOB", "1990-12-31"},
          {"SEX", "M"},
          {"HEIGHT", "5'10\""},
          {"Address1", "1 CAPITOL MALL"},
          {"City", "SACRAMENTO"},
          {"State", "CA"},
          {"Zip", "95814-0000"}}},
        {"New York, version 10, sex not specified, height in centimetres",
         Aamva("10",
               {{"DL",
                 {"DAQ987654321", "DCSEXAMPLE", "DACALEX", "DBC9", "DAU178 CM", "DBB02291996", "DAIALBANY",
                  "DAJNY", "DAK12207      "}}},
               '\n', "636001"),
         {{"License Number", "987654321"},
          {"Last Name", "EXAMPLE"},
          {"First Name", "ALEX"},
          {"SEX", ""},
          {"HEIGHT", "5'10\""},
          {"DOB", "1996-02-29"},
          {"City", "ALBANY"},
          {"State", "NY"},
          {"Zip", "12207"}}},
        {"Ontario, version 08, year-first dates and a Canadian postal code",
         Aamva(
             "08",
             {{"DL",
               {"DAQT1234-56789-80229", "DCSTREMBLAY", "DACMARIE", "DADCLAIRE", "DBB19880229", "DBA20300229",
                "DBC2", "DAU165 CM", "DAG10 KING ST W", "DAITORONTO", "DAJON", "DAKM5H 1A1    "}}},
             '\n', "636012"),
         {{"License Number", "T1234-56789-80229"},
          {"Last Name", "TREMBLAY"},
          {"First Name", "MARIE"},
          {"Middle Name", "CLAIRE"},
          {"DOB", "1988-02-29"},
          {"EXPDATE", ""},
          {"SEX", "F"},
          {"HEIGHT", "5'5\""},
          {"Address1", "10 KING ST W"},
          {"City", "TORONTO"},
          {"State", "ON"},
          {"Zip", "M5H 1A1"}}},
        {"Florida, version 02, given names in one element",
         Aamva("02",
               {{"DL",
                 {"DAQG123456789012", "DCSGOMEZ", "DCTMARIA ELENA", "DAU505", "DBC2", "DBB04011979",
                  "DAIMIAMI", "DAJFL", "DAK331390000"}}},
               '\n', "636010"),
         {{"License Number", "G123456789012"},
          {"Last Name", "GOMEZ"},
          {"First Name", "MARIA"},
          {"Middle Name", "ELENA"},
          {"HEIGHT", "5'05\""},
          {"SEX", "F"},
          {"DOB", "1979-04-01"},
          {"City", "MIAMI"},
          {"State", "FL"},
          {"Zip", "33139-0000"}}},
        {"Pennsylvania, version 01, full name element",
         Aamva("01",
               {{"DL",
                 {"DAAROE,RICHARD,M", "DAQ99999999", "DBC1", "DAV175", "DBB19700101", "DAJPA", "DAK19103"}}},
               '\n', "636025"),
         {{"Last Name", "ROE"},
          {"First Name", "RICHARD"},
          {"Middle Name", "M"},
          {"License Number", "99999999"},
          {"SEX", "M"},
          {"HEIGHT", "5'9\""},
          {"DOB", "1970-01-01"},
          {"State", "PA"},
          {"Zip", "19103"}}},
    };
    // One EXPECT per sample, so every sample is checked even after one fails.
    for (const Sample& s : samples)
        EXPECT_EQ(Barcode(s.data), s.expected) << s.what;
}

// ---- the completeness test ----

struct CompleteCase {
    const char* name;
    std::string data;
    bool complete;
};

void PrintTo(const CompleteCase& C, std::ostream* Os) {
    *Os << C.name;
}

class Completeness : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(Completeness, EndsTheReadWhenTheDataIsWhole) {
    // ESeekDataComplete decides from the data alone whether the read can end now.
    EXPECT_EQ(ESeekDataComplete(GetParam().data), GetParam().complete);
}

// Kept so the truncation cases below can cut the same version 01 file at fixed offsets.
const std::string FullV01Data = Dl(FullV01);

// Cuts against the composed layout: FullV01Data's 18 bytes stop inside the count at 17–18, and 25
// bytes stop inside the designator at 19–28. TwoSubfilesV08 cut at 20 stops inside the count at
// 19–20, and at 38 inside the second designator at 31–40. "%A?;B?" is not whole but "%A?;B?%C?"
// is, and a read that starts with track 2 is whole at that track's "?".
INSTANTIATE_TEST_SUITE_P(
    Data, Completeness,
    ::testing::Values(
        CompleteCase{"Empty", "", false}, CompleteCase{"TrackOneOpen", "%TXAUSTIN^DOE", false},
        CompleteCase{"TwoSentinels", "%A?;B?", false}, CompleteCase{"ThirdSentinel", "%A?;B?%C?", true},
        CompleteCase{"TrackTwoOpen", ";6360=2504", false}, CompleteCase{"TrackTwoEnded", ";6360=2504?", true},
        CompleteCase{"Version01Whole", FullV01Data, true},
        CompleteCase{"Version01LessOne", FullV01Data.substr(0, FullV01Data.size() - 1), false},
        CompleteCase{"Version01ShortHeader", FullV01Data.substr(0, 18), false},
        CompleteCase{"Version01DesignatorCut", FullV01Data.substr(0, 25), false},
        CompleteCase{"Version08Whole", TwoSubfilesV08, true},
        CompleteCase{"Version08LessOne", TwoSubfilesV08.substr(0, TwoSubfilesV08.size() - 1), false},
        CompleteCase{"Version08CountCut", TwoSubfilesV08.substr(0, 20), false},
        CompleteCase{"Version08SecondDesignatorCut", TwoSubfilesV08.substr(0, 38), false},
        CompleteCase{"LongerThanNeeded", TwoSubfilesV08 + "\r\n", true},
        CompleteCase{"NoSubfiles", "@\n\x1e\rANSI 6360150800", false},
        // A header that announces no subfile announces no end: the reader's pause ends such a read.
        CompleteCase{"NoSubfilesWhole", "@\n\x1e\rANSI 636015080000", false},
        CompleteCase{"CountNoNumber", "@\n\x1e\rANSI 63601508001xDL00310100", false},
        CompleteCase{"LengthNoNumber",
                     [] {
                         std::string d = TwoSubfilesV08;
                         // 31 is where the second designator starts, and +6 reaches its length
                         // field. "00x0" is not a number, so no end can be worked out.
                         d.replace(31 + 6, 4, "00x0");
                         return d;
                     }(),
                     false},
        CompleteCase{"NotALicence", "this is some other barcode, not a licence", false},
        // The header found where it stands, its offsets counted from the textbook header.
        CompleteCase{"LeadingBlank", " " + TwoSubfilesV08.substr(0, TwoSubfilesV08.size() - 1), false},
        CompleteCase{"LeadingBlankWhole", " " + TwoSubfilesV08, true},
        CompleteCase{"RecordSeparatorMissingWhole", "@\n" + TwoSubfilesV08.substr(3), true},
        CompleteCase{"RecordSeparatorMissingLessOne",
                     "@\n" + TwoSubfilesV08.substr(3, TwoSubfilesV08.size() - 4), false}),
    CaseName{});

struct PartEndCase {
    const char* name;
    std::string data;
    bool endsAPart;
};

void PrintTo(const PartEndCase& C, std::ostream* Os) {
    *Os << C.name;
}

class PartEnd : public ::testing::TestWithParam<PartEndCase> {};

// Where a reader that pauses has finished: after a track's end sentinel, after a subfile's terminator.
TEST_P(PartEnd, ReaderStopsOnlyWhereAPartEnds) {
    EXPECT_EQ(ESeekDataEndsAPart(GetParam().data), GetParam().endsAPart);
}

// "OtherBarcodeWithALineEnd" has 40 bytes before its CR and ends a part; the 6 bytes of "012345\r"
// do not. With "|" as the separator, a trailing "|" ends no part, while a line feed after the
// whole data does.
INSTANTIATE_TEST_SUITE_P(
    Data, PartEnd,
    ::testing::Values(
        PartEndCase{"Empty", "", false}, PartEndCase{"TrackOneOpen", "%TXAUSTIN^DOE", false},
        PartEndCase{"TrackOneEnded", "%TXAUSTIN^DOE^?", true}, PartEndCase{"TwoTracks", "%A?;B?", true},
        PartEndCase{"TwoTracksAndALineEnd", "%A?;B?\r\n", true},
        PartEndCase{"TrackTwoOpen", ";6360=25", false}, PartEndCase{"BarcodeWhole", TwoSubfilesV08, true},
        PartEndCase{"BarcodeWithLineEnd", TwoSubfilesV08 + "\r\n", true},
        PartEndCase{"BarcodeAfterItsFirstSubfile", CutAfter(TwoSubfilesV08, "DBC2\r"), true},
        PartEndCase{"BarcodeAfterASeparator", CutAfter(TwoSubfilesV08, "DBC2\r") + "ZTZIJ5-10\n", false},
        PartEndCase{"BarcodeInAValue", CutAfter(TwoSubfilesV08, "DCSPUB"), false},
        PartEndCase{"HeaderOnly", TwoSubfilesV08.substr(0, 4), false},
        PartEndCase{"OtherSeparatorAtTheEnd",
                    CutAfter(Aamva("01", {{"DL", {"DAQ77", "DAJNV"}}}, '|'), "DAQ77|"), false},
        PartEndCase{"OtherSeparatorLineFeedAfterTheData",
                    Aamva("01", {{"DL", {"DAQ77", "DAJNV"}}}, '|') + "\n", true},
        PartEndCase{"OtherBarcodeWithALineEnd", "0123456789012345678901234567890123456789\r", true},
        PartEndCase{"ShortOtherDataWithALineEnd", "012345\r", false}),
    CaseName{});

// ---- licences in the shapes real readers deliver ----

class LicenceSamples : public ::testing::TestWithParam<licence::Sample> {};

// The fields a person would write down from the card, and a read that is taken as complete at its
// end and at no point before where it would be cut.
TEST_P(LicenceSamples, DecodeToWhatThePersonReads) {
    const licence::Sample& sample = GetParam();
    const Pairs got = Decoded(sample.data);
    for (const auto& [name, value] : sample.expected) {
        bool found = false;
        const std::string v = licence::ValueIn(got, name, found);
        // For an expected empty value, found is not checked: the case passes as long as ValueIn's
        // result is empty.
        if (value.empty()) {
            EXPECT_EQ(v, "") << name;
        } else {
            EXPECT_TRUE(found && v == value) << name << ": \"" << v << "\" instead of \"" << value << "\"";
        }
    }
    const std::string& d = sample.data;
    // Every proper prefix is tried, from one byte up to one short of the whole; the whole read is
    // the reference in got.
    for (std::size_t n = 1; n < d.size(); ++n) {
        const std::string part = d.substr(0, n);
        // Taken at once only where nothing of the licence is missing.
        if (ESeekDataComplete(part) && ESeekDataEndsAPart(part)) {
            EXPECT_EQ(Decoded(part), got) << "complete after " << n << " bytes";
        }
    }
}

// Each sample of licence::Samples becomes its own case, named through CaseName.
INSTANTIATE_TEST_SUITE_P(Table, LicenceSamples, ::testing::ValuesIn(licence::Samples()), CaseName{});

// A piece of a header that a reader sends before the whole one changes nothing, wherever the read
// stops: the same fields, a value cut by the end of the data left out alike.
TEST(LicenceSamplesTable, PieceOfAHeaderBeforeTheWholeOneChangesNothing) {
    for (const licence::Sample& sample : licence::Samples()) {
        // Swipes, whose first byte is a track's start sentinel, are skipped: the header piece
        // concerns barcode data only. The first byte is read without a size check, so every sample
        // must have data.
        if (sample.data[0] == '%' || sample.data[0] == ';')
            continue;
        SCOPED_TRACE(sample.name);
        for (std::size_t n = 1; n <= sample.data.size(); ++n) {
            const std::string part = sample.data.substr(0, n);
            // The piece is "ANSI " and seven digits ended by CR, in front of the real header. At
            // every cut, including one in the middle of a value, the decoded pairs must match
            // those of the sample alone. ASSERT stops at the first cut that differs.
            ASSERT_EQ(Decoded("ANSI 6360150\r" + part), Decoded(part)) << "after " << n << " bytes";
        }
    }
}

// Eye and hair colours go out as the standard's three-letter codes, in whatever form the card gives
// them; what is no colour stays as it is.
TEST(AamvaColours, EveryFormAsItsCode) {
    // Words, short forms and the code itself all map to a three-letter code. "BL" means blue for
    // eyes but blond for hair, and an unknown word like XYZ passes through unchanged.
    const std::vector<std::pair<std::string, std::string>> eyes = {
        {"BLK", "BLK"},     {"black", "BLK"}, {"BL", "BLU"},     {"BLUE", "BLU"}, {"BRN", "BRO"},
        {"BN", "BRO"},      {"BROWN", "BRO"}, {"BR", "BRO"},     {"GREY", "GRY"}, {"GRAY", "GRY"},
        {"GREEN", "GRN"},   {"HAZEL", "HAZ"}, {"MAROON", "MAR"}, {"PINK", "PNK"}, {"DICHROMATIC", "DIC"},
        {"UNKNOWN", "UNK"}, {"XYZ", "XYZ"}};
    const std::vector<std::pair<std::string, std::string>> hair = {
        {"BALD", "BAL"}, {"BLACK", "BLK"}, {"BL", "BLN"},    {"BLOND", "BLN"},   {"BLONDE", "BLN"},
        {"BRN", "BRO"},  {"BN", "BRO"},    {"BROWN", "BRO"}, {"GREY", "GRY"},    {"RED", "RED"},
        {"RD", "RED"},   {"SANDY", "SDY"}, {"WHITE", "WHI"}, {"UNKNOWN", "UNK"}, {"XYZ", "XYZ"}};
    // Each form is the only element of its own licence, so the output must be exactly one colour
    // pair.
    for (const auto& [form, code] : eyes)
        EXPECT_EQ(Barcode(Dl({"DAY" + form})), Pairs({{"EYE COLOR", code}})) << form;
    for (const auto& [form, code] : hair)
        EXPECT_EQ(Barcode(Dl({"DAZ" + form})), Pairs({{"HAIR COLOR", code}})) << form;
}

// The table holds what the readers in the field deliver.
TEST(LicenceSamplesTable, CoversTheShapesOfTheField) {
    const std::vector<licence::Sample> samples = licence::Samples();
    EXPECT_GE(samples.size(), 40u);
    std::set<std::string> versions, jurisdictions, stripes;
    for (const licence::Sample& s : samples) {
        bool found = false;
        const std::string state = licence::ValueIn(s.expected, "State", found);
        jurisdictions.insert(state);
        // Samples whose data starts with "%" are counted by jurisdiction as swipes. Every other
        // sample is counted by the first three characters of its name, so its name must start with
        // "Pre" or a version tag such as "V08".
        if (s.data[0] == '%')
            stripes.insert(state);
        else
            versions.insert(s.name.substr(0, 3));
    }
    // The set must equal this list exactly, so a sample name with any other prefix fails as well
    // as a missing version.
    EXPECT_EQ(versions, (std::set<std::string>{"Pre", "V01", "V02", "V03", "V04", "V05", "V06", "V07", "V08",
                                               "V09", "V10"}));
    EXPECT_GE(jurisdictions.size(), 15u);
    EXPECT_GE(stripes.size(), 6u);
}

// ---- what the reader sent, decoded ----

TEST(DecodeReaderData, SwipesGoThroughTheMagstripeParser) {
    EXPECT_EQ(Decoded(TxSwipe), TxPairs());
    // Only track 2: the Michigan layout is recognised from it.
    EXPECT_EQ(Decoded(";6360320123456789012=251219800115=13=?"),
              Pairs({{"Sex", ""},
                     {"DOB", "1980-01-15"},
                     {"Expdate", "2025-12-15"},
                     {"First Name", ""},
                     {"Middle Name", ""},
                     {"Last Name", ""},
                     {"Suffix", ""},
                     {"Address1", ""},
                     {"Address2", ""},
                     {"City", ""},
                     {"State", "MI"},
                     {"Zip", ""},
                     {"License Number", "M123456789012"}}));
    // A track that did not end is left out rather than read in part: here track 3 with the zip.
    EXPECT_EQ(Decoded(TxSwipe.substr(0, TxSwipe.size() - 30)), TxPairs("", ""));
    // Track 2 cut in its licence number: no licence number, no licence read.
    EXPECT_EQ(Decoded(TxSwipe.substr(0, TxSwipe.find("=2504"))), Pairs{});
    // Track 1 alone (the reader paused after it): no licence read, never a licence with empty fields.
    EXPECT_EQ(Decoded(TxSwipe.substr(0, TxSwipe.find(';'))), Pairs{});
    // No track ended at all.
    EXPECT_EQ(Decoded("%TXAUSTIN^DOE$JOHN"), Pairs{});
    // Track 2's digits without its end sentinel and without any other track.
    EXPECT_EQ(Decoded(";63601512345678"), Pairs{});
    // An expiry date the parser cannot read: that field is empty, the rest of the swipe stands.
    EXPECT_EQ(Decoded("%PAPHILADELPHIA^BROWN$TOM^9 ELM ST^?;63602512345678=XX0719800315?"
                      "%0 191031234  C               M600200BLKBRO?"),
              Pairs({{"Sex", "M"},
                     {"DOB", "1980-03-15"},
                     {"Expdate", ""},
                     {"First Name", "TOM"},
                     {"Middle Name", ""},
                     {"Last Name", "BROWN"},
                     {"Suffix", ""},
                     {"Address1", "9 ELM ST"},
                     {"Address2", ""},
                     {"City", "PHILADELPHIA"},
                     {"State", "PA"},
                     {"Zip", "19103"},
                     {"License Number", "12345678"}}));
    // Empty data is neither a swipe nor a barcode and gives no pairs.
    EXPECT_EQ(Decoded(""), Pairs{});
}

TEST(DecodeReaderData, AnythingElseIsBarcodeData) {
    // The read is cut right after the DL subfile's CR and decodes to the first seven pairs; the ZT
    // subfile's three never arrived.
    EXPECT_EQ(Decoded(CutAfter(TwoSubfilesV08, "DBC2\r")),
              Pairs(TwoSubfilesV08Pairs.begin(), TwoSubfilesV08Pairs.begin() + 7));
    // A bare line end gives no pairs.
    EXPECT_EQ(Decoded("\r\n"), Pairs{});
}

// A host may take the first value given for a name or the last: each name is sent once, and nothing
// that follows the end of the last subfile the header announces becomes a field, whatever it looks
// like. Where that end lies is traced; what lay there is not.
TEST(DecodeReaderData, EachNameOnceAndNothingPastTheLicencesEnd) {
    TestRoot root;
    StartTrace(Locations::TraceFile("pelvana.txt"), "");
    // The jurisdiction's subfile gives the height again: the first value that holds one stands.
    const Pairs& once = TwoSubfilesV08Sent;
    EXPECT_EQ(Decoded(TwoSubfilesV08), once);
    std::string emptyFirst = TwoSubfilesV08;
    // The DL height becomes three blanks, which hold no height. The ZT height then stands, and
    // since both read 5'10", the output still equals once.
    emptyFirst.replace(emptyFirst.find("DAU510"), 6, "DAU   ");
    EXPECT_EQ(Decoded(emptyFirst), once);

    // A version 01 licence built by the sample library, then changed through its types field;
    // built, it gives exactly the five pairs in noTypesPairs.
    licence::Barcode noTypes = licence::Dl("01", "636000", {"DAQT12345678", "DAADOE,JANE,A", "DBB19750101"});
    noTypes.types = false;
    const Pairs noTypesPairs = {{"License Number", "T12345678"},
                                {"Last Name", "DOE"},
                                {"First Name", "JANE"},
                                {"Middle Name", "A"},
                                {"DOB", "1975-01-01"}};
    // A sex given again after one that says nothing (empty, or 9: not specified): the one that says
    // something stands, as its letter.
    for (const char* first : {"DBC", "DBC9"}) {
        // The DL subfile's sex says nothing, so the ZT subfile's DBC1 must come out as SEX M.
        const Pairs got = Decoded(Aamva("08", {{"DL", {"DAQX1234", "DCSPUBLIC", first}}, {"ZT", {"DBC1"}}}));
        bool found = false;
        EXPECT_EQ(licence::ValueIn(got, "SEX", found), "M") << first;
    }

    // A subfile body whose values appear nowhere else. Finding any of them in the output or the
    // trace would show that data past the end was taken.
    const std::string forged = "DAQF9999999\nDCSFORGED\nDBB19900101\r";
    for (const std::string& after :
         {forged, "\r\n" + forged, "DL" + forged, "ZT" + forged, forged.substr(0, 20)}) {
        SCOPED_TRACE(after);
        EXPECT_EQ(Decoded(TwoSubfilesV08 + after), once);
        EXPECT_EQ(Decoded(licence::Build(noTypes) + after), noTypesPairs);
    }
    const std::string trace = ReadWholeFile(TraceFileName());
    // The trace names the byte where dropping starts. TwoSubfilesV08.size() is the announced end,
    // because the composed offsets and lengths add up to the whole file.
    EXPECT_NE(trace.find("past the licence's announced end dropped: from byte " +
                         std::to_string(TwoSubfilesV08.size())),
              std::string::npos)
        << trace;
    for (const char* data : {"F9999999", "FORGED", "19900101"})
        EXPECT_EQ(trace.find(data), std::string::npos) << data << " traced";
}

TEST(WriteResultFile, OneLinePerPairReplacingTheOldFile) {
    TestRoot root;
    const std::string file = root.at("/result.txt");
    // A stale file of three lines shows that the write replaces the file and does not append.
    root.write("/result.txt", "Last Name=STALE\r\nFirst Name=OLD\r\nMore=lines\r\n");
    // A line break, or any control character, inside a value is a blank: it never makes a line of
    // its own.
    ASSERT_TRUE(
        WriteResultFile(file, {"Last Name", "City"}, {"DOE\rLicense Number=FORGED", "SALT\r\n\x1b\tLAKE"}));
    // The "\r" becomes one blank, so the forged "License Number" stays inside the Last Name value.
    // "\r\n\x1b\t" becomes four blanks.
    EXPECT_EQ(ReadWholeFile(file), "Last Name=DOE License Number=FORGED\r\nCity=SALT    LAKE\r\n");
    // With no pairs, a file is still written, and it is empty.
    ASSERT_TRUE(WriteResultFile(file, {}, {}));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(ReadWholeFile(file), "");
    // Nothing else is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2); // run, result

    // A folder that does not exist makes the write fail, and nothing is created.
    EXPECT_FALSE(WriteResultFile(root.at("/missing/result.txt"), {"A"}, {"B"}));
    EXPECT_FALSE(fs::exists(root.at("/missing/result.txt")));
}

TEST(PortSection, DeviceNumberPlusOne) {
    // PortSection adds one to a plain decimal device number. Letters, an empty string, a sign,
    // trailing letters and a number too large for the conversion all fall back to Port1.
    EXPECT_EQ(PortSection("0"), "Port1");
    EXPECT_EQ(PortSection("4"), "Port5");
    EXPECT_EQ(PortSection("12"), "Port13");
    EXPECT_EQ(PortSection("x"), "Port1");
    EXPECT_EQ(PortSection(""), "Port1");
    EXPECT_EQ(PortSection("-3"), "Port1");
    EXPECT_EQ(PortSection("3a"), "Port1");
    EXPECT_EQ(PortSection("99999999999999999999"), "Port1");
}

TEST(ResultFilePath, PlainNamesInTheExchangeFolderOnly) {
    // The folder is only a string here. A plain name is joined to it, and an absolute path outside
    // it gives "", which means refused.
    const std::string dir = "/run/user/1000/kiovahub/";
    EXPECT_EQ(ResultFilePath("scanshellocr.txt", dir), dir + "scanshellocr.txt");
    EXPECT_EQ(ResultFilePath("/var/tmp/out.txt", dir), "") << "outside the exchange folder";
    // Also refused: an empty name, "." and "..", any sub-path, a trailing slash, dot segments
    // inside an absolute path, and a name holding a control character.
    for (const std::string bad : {"", ".", "..", "sub/out.txt", "./out.txt", "../out.txt", "/tmp/../etc/out",
                                  "/tmp/./out", "/tmp/out/", "/tmp/a/..", "out\n.txt"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ResultFilePath(bad, dir), "");
    }
    // Without an exchange folder, even a plain name is refused.
    EXPECT_EQ(ResultFilePath("out.txt", ""), "");
}

// ---- the reader's line ----

class EseekLine : public ::testing::Test {
protected:
    // Stops Qt from quitting the application when a test closes its last window, as the form tests
    // do when a read finishes.
    void SetUp() override { QGuiApplication::setQuitOnLastWindowClosed(false); }
    // Each test gets its own root for settings, trace and exchange files.
    TestRoot root;
};

TEST_F(EseekLine, ReadEndsOnceAtTheThirdSentinelAndTakesNothingAfter) {
    // The test's own end of the pseudo-terminal that port 3 opens; what it writes arrives at the
    // reader.
    SerialPeer line(3);
    TESeekLow reader;
    EXPECT_EQ(reader.ComPort->Baudrate(), 9600);
    EXPECT_EQ(reader.IdleGap, 300ms);
    // The pause after a track is tested below; here the sentinels alone end the read.
    reader.IdleGap = 1h;
    reader.ComPort->SetPort(3);
    int calls = 0;
    std::string atDone;
    reader.OnDoneReading = [&](TESeekLow* Sender) {
        ++calls;
        atDone = Sender->DataIn;
    };
    reader.DataIn = "left over";
    reader.ReadFromComPort();
    // ReadFromComPort starts each read with an empty DataIn, so leftovers of an earlier read never
    // join the new one.
    EXPECT_EQ(reader.DataIn, "");
    ASSERT_TRUE(reader.ComPort->Open());

    line.write("%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?");
    // 40 is the length of track 1.
    ASSERT_TRUE(PumpUntil([&] { return reader.DataIn.size() >= 40; }));
    line.write(";63601512345678=250419800101?");
    // 69 is track 1's 40 bytes plus track 2's 29.
    ASSERT_TRUE(PumpUntil([&] { return reader.DataIn.size() >= 69; }));
    PumpQueued();
    // Two ended tracks are not a whole read, as in the TwoSentinels case of Completeness.
    EXPECT_EQ(calls, 0);
    line.write("%0 787011234  C               M510180BROBLU?");
    ASSERT_TRUE(PumpUntil([&] { return calls > 0; }));
    EXPECT_EQ(atDone, TxSwipe);
    EXPECT_TRUE(reader.Done());
    // After the read is done, the reader closes the port by itself.
    ASSERT_TRUE(PumpUntil([&] { return !reader.ComPort->Open(); })) << "the line stays open";

    line.write("%MORE?;DATA?%AFTER?");
    // The line is closed: what came after stays on it, read by nobody.
    ASSERT_TRUE(PumpUntil([&] { return line.unread() == 19; })) << line.unread();
    EXPECT_EQ(calls, 1);
    // DataIn still holds the finished read, so OnDoneReading may have read it safely from Sender.
    EXPECT_EQ(reader.DataIn, TxSwipe);
}

TEST_F(EseekLine, TrackTwoAloneEndsWhenItsSentinelArrives) {
    SerialPeer line(3);
    TESeekLow reader;
    reader.ComPort->SetPort(3);
    int calls = 0;
    reader.OnDoneReading = [&](TESeekLow*) { ++calls; };
    reader.ReadFromComPort();
    line.write(";636015123");
    // Ten bytes of track 2 with no end sentinel yet.
    ASSERT_TRUE(PumpUntil([&] { return reader.DataIn.size() == 10; }));
    PumpQueued();
    EXPECT_EQ(calls, 0);
    // The closing "?" arrives in a second write and ends the read.
    line.write("45678=2504?");
    ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
    EXPECT_EQ(reader.DataIn, ";63601512345678=2504?");
}

TEST_F(EseekLine, BarcodeEndsWithItsLastSubfile) {
    SerialPeer line(3);
    TESeekLow reader;
    reader.ComPort->SetPort(3);
    int calls = 0;
    reader.OnDoneReading = [&](TESeekLow*) { ++calls; };
    reader.ReadFromComPort();
    const std::string data = TwoSubfilesV08;
    // The file is written in 9-byte chunks, with the last byte held back; at + 1 < size keeps that
    // byte out of the loop.
    for (size_t at = 0; at + 1 < data.size(); at += 9)
        line.write(data.substr(at, std::min<size_t>(9, data.size() - 1 - at)));
    ASSERT_TRUE(PumpUntil([&] { return reader.DataIn.size() == data.size() - 1; }));
    PumpQueued();
    // With every byte but the final CR in, the announced end has not been reached.
    EXPECT_EQ(calls, 0);
    line.write(data.substr(data.size() - 1));
    ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
    EXPECT_EQ(reader.DataIn, data);
}

// A read ends when the reader stops, whatever its last byte and whatever it holds: what came is then
// the whole read. Data that is no licence (a header without its issuer number, a track without its
// end) is so a failed read, answered at the pause rather than at the read's limit.
TEST_F(EseekLine, PauseEndsTheReadWhateverItHolds) {
    // TwoSubfilesV08 without its final CR.
    const std::string noTerminator = TwoSubfilesV08.substr(0, TwoSubfilesV08.size() - 1);
    struct Case {
        const char* what;
        std::string data;
        bool fields;
    } cases[] = {
        {"barcode whose lengths count a trailer",
         [] {
             std::string d = TwoSubfilesV08;
             // 31+6 is the second designator's length. Adding 2 announces an end two bytes past
             // the data, so only the pause can end this read.
             d.replace(31 + 6, 4, Num(std::stoul(d.substr(31 + 6, 4)) + 2, 4));
             return d;
         }(),
         true},
        {"barcode ending in a line feed only", noTerminator + "\n", true},
        {"barcode without its last terminator", noTerminator, true},
        {"barcode stopping inside a value", CutAfter(TwoSubfilesV08, "DCSPUB"), true},
        {"barcode with a stray byte after its terminator", TwoSubfilesV08 + "x", true},
        {"swipe without track 3", "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?;63601512345678=250419800101?",
         true},
        {"swipe with a stray byte after track 2",
         "%TXAUSTIN^DOE$JOHN$Q^1 MAIN ST^?;63601512345678=2504198001?x", true},
        {"barcode header without its issuer number", "@\n\x1e\rANSI 6360", false},
        {"swipe without an ended track", "%TXAUSTIN^DOE$JOHN", false},
        {"swipe without its start sentinel", "TXAUSTIN^DOE$JOHN$Q^123 MAIN ST^?;63601512345678=250419800101?",
         false},
        {"file type misspelt", "@\n\x1e\rANZI 636015080102DL00410050DLDAQX1234\nDCSPUBLIC\r", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerialPeer line(3);
        TESeekLow reader;
        // A short gap keeps each case at about 200 ms.
        reader.IdleGap = 200ms;
        reader.ComPort->SetPort(3);
        int calls = 0;
        reader.OnDoneReading = [&](TESeekLow*) { ++calls; };
        reader.ReadFromComPort();
        line.write(c.data);
        // All bytes are read before the pause is waited on, so the check below sees the whole
        // data.
        ASSERT_TRUE(PumpUntil([&] { return reader.DataIn.size() == c.data.size(); }));
        ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
        EXPECT_EQ(reader.DataIn, c.data);
        EXPECT_EQ(reader.HowEnded(), TESeekLow::TEnd::Paused);
        ASSERT_TRUE(PumpUntil([&] { return !reader.ComPort->Open(); }));
        // A read ended by the pause is decoded like any other. fields says whether it gives any
        // pairs.
        EXPECT_EQ(Decoded(c.data).empty(), !c.fields);
    }
}

// The pause's timer can fall due when the program has the processor again after a while, before the
// bytes that came meanwhile have been read: they are read first, and the read goes on.
TEST_F(EseekLine, BytesThatCameWhileThePauseFellDueAreReadFirst) {
    // The DL subfile and the ZT subfile without its final CR, so the announced end is never
    // reached and only a pause can end the read. first splits the data just before "DCS".
    const std::string data = CutAfter(TwoSubfilesV08, "DBC2\r") + "ZTZIJ5-10\nZIK175\nZILBLK\nZZZIGNORED";
    const std::size_t first = data.find("DCS");
    SerialPeer line(3);
    TESeekLow reader;
    reader.IdleGap = 100ms;
    reader.ComPort->SetPort(3);
    int calls = 0, due = 0;
    reader.OnDoneReading = [&](TESeekLow*) { ++calls; };
    // The rest of the read reaches the line just as the timer falls due, before the port is read.
    reader.OnPauseDue = [&] {
        // OnPauseDue runs when the timer falls due, before the port is read again. Only the first
        // time does it write the rest, so bytes are waiting when that first pause is judged.
        if (due++ == 0)
            line.write(data.substr(first));
    };
    reader.ReadFromComPort();
    line.write(data.substr(0, first));
    ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
    EXPECT_EQ(reader.DataIn, data);
    EXPECT_EQ(reader.HowEnded(), TESeekLow::TEnd::Paused);
    // The first pause found new bytes and let the read go on; the second found none and ended it.
    EXPECT_EQ(due, 2) << "one pause was no pause, the next one ended the read";
}

// An announced end that falls inside the last value (offsets a few bytes low) waits for the rest.
TEST_F(EseekLine, AnnouncedEndShortOfTheDataWaitsForTheRest) {
    std::string data = TwoSubfilesV08;
    // 31+2 is the second designator's offset. Lowering it by 3 moves the announced end (offset
    // plus length) to data.size() - 3, inside "ZZZIGNORED".
    data.replace(31 + 2, 4, Num(std::stoul(data.substr(33, 4)) - 3, 4)); // the last subfile 3 bytes early
    SerialPeer line(3);
    TESeekLow reader;
    reader.IdleGap = 1h;
    reader.ComPort->SetPort(3);
    int calls = 0;
    reader.OnDoneReading = [&](TESeekLow*) { ++calls; };
    reader.ReadFromComPort();
    line.write(data.substr(0, data.size() - 2));
    ASSERT_TRUE(PumpUntil([&] { return reader.DataIn.size() == data.size() - 2; }));
    PumpQueued();
    // With all but 2 bytes in, the announced end has passed, yet the read has not ended, because
    // that end falls inside a value.
    EXPECT_EQ(calls, 0);
    line.write(data.substr(data.size() - 2));
    ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
    EXPECT_EQ(reader.HowEnded(), TESeekLow::TEnd::Announced);
    // The full data decodes to every pair despite the wrong offset, since elements are read by
    // their ids.
    EXPECT_EQ(Barcode(reader.DataIn), TwoSubfilesV08Pairs);
}

TEST_F(EseekLine, EndlessDataIsDroppedAndEndsTheRead) {
    SerialPeer line(3);
    TESeekLow reader;
    reader.ComPort->SetPort(3);
    int calls = 0;
    std::string atDone = "not called";
    reader.OnDoneReading = [&](TESeekLow* Sender) {
        ++calls;
        atDone = Sender->DataIn;
    };
    reader.ReadFromComPort();
    const std::string noise(4096, 'x');
    // Sends 4096-byte chunks of noise until more than MaxData bytes have gone or the read has
    // ended. Each time it waits for the line to drain, so the reader has taken them in.
    for (size_t sent = 0; sent <= TESeekLow::MaxData && calls == 0; sent += noise.size()) {
        line.write(noise);
        PumpUntil([&] { return line.unread() == 0 || calls > 0; });
    }
    ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
    EXPECT_TRUE(reader.Overflowed());
    // The noise is dropped, so OnDoneReading sees an empty DataIn; Overflowed tells why the read
    // ended.
    EXPECT_EQ(atDone, "");
    EXPECT_EQ(reader.DataIn, "");
}

TEST_F(EseekLine, LineThatCannotBeOpenedRaises) {
    TESeekLow reader;
    // Port 9 has no SerialPeer, so opening fails and ReadFromComPort throws ECiaComPort.
    reader.ComPort->SetPort(9);
    EXPECT_THROW(reader.ReadFromComPort(), ECiaComPort);
    EXPECT_FALSE(reader.Done());
}

// ---- the window ----

class EseekForm : public EseekLine {
protected:
    void SetUp() override {
        EseekLine::SetUp();
        // The result file in the exchange folder, under the plain name the program tests use as
        // well.
        out = Locations::ExchangeDir() + "scanshellocr.txt";
    }
    // Writes a device's line settings into the store under Section. It also sets the CopiedFromIni
    // flag, which the ini-seed test leaves unset and fills from its seed file instead.
    void seedPort(const std::string& Section, int Com) {
        TSettingsStore settings;
        settings.Open(Locations::SettingsDb());
        settings.WriteInteger(Section, "EncPort", Com);
        settings.WriteInteger(Section, "EncBaud", 19200);
        settings.WriteInteger(Section, "EncData", 8);
        settings.WriteInteger(Section, "EncParity", 3);
        settings.WriteInteger(Section, "EncStop", 2);
        settings.WriteString("Settings", "CopiedFromIni", "1");
    }
    std::string out;
};

TEST_F(EseekForm, WindowAsDesigned) {
    // Device "0" and the result path. The one-second timer is already running once construction
    // ends.
    TForm4 form("0", out);
    EXPECT_EQ(form.windowTitle().toStdString(), "ESeek Reader");
    EXPECT_EQ(form.size(), QSize(423, 114));
    EXPECT_EQ(form.BitBtn1->text().toStdString(), "Cancel");
    EXPECT_EQ(form.Label1->font().pixelSize(), 19);
    EXPECT_EQ(form.BitBtn1->font().pixelSize(), 16);
    EXPECT_TRUE(form.BitBtn1->font().bold());
    EXPECT_EQ(form.Timer1->interval(), 1000);
    EXPECT_TRUE(form.Timer1->isActive());
}

TEST_F(EseekForm, ReadsItsDevicesLineSettingsAndOpensTheLine) {
    SerialPeer mine(6), other(2);
    seedPort("Port3", 6);
    seedPort("Port1", 2);
    {
        TForm4 form("2", out);
        EXPECT_EQ(form.Section, "Port3");
        TCiaComPort& port = *form.ESeek->ComPort;
        EXPECT_EQ(port.Port(), 6);
        EXPECT_EQ(port.Baudrate(), 19200);
        EXPECT_EQ(port.ByteSize(), 8);
        // Parity 3 in the store reads as odd, and stop bits 2 as two.
        EXPECT_EQ(port.Parity(), ptOdd);
        EXPECT_EQ(port.StopBits(), sbTwo);
        EXPECT_TRUE(port.Open());
        EXPECT_EQ(form.LineError(), "");
        EXPECT_EQ(form.Label1->text().toStdString(), "Please insert or swipe license...");
    }
    TForm4 form("x", out);
    EXPECT_EQ(form.ESeek->ComPort->Port(), 2);
    EXPECT_TRUE(form.ESeek->ComPort->Open());
}

TEST_F(EseekForm, SeedsTheStoreFromTheIniFile) {
    SerialPeer line(5);
    // The seed file is copied into the store. EncParity=2 reads as no parity, and EncStop=7 gives
    // one stop bit.
    root.writeSeed("[Port1]\r\nEncPort=5\r\nEncBaud=4800\r\nEncData=7\r\nEncParity=2\r\nEncStop=7\r\n");
    TForm4 form("0", out);
    TCiaComPort& port = *form.ESeek->ComPort;
    EXPECT_EQ(port.Port(), 5);
    EXPECT_EQ(port.Baudrate(), 4800);
    EXPECT_EQ(port.ByteSize(), 7);
    EXPECT_EQ(port.Parity(), ptNone);
    EXPECT_EQ(port.StopBits(), sbOne);
    EXPECT_TRUE(port.Open());
}

TEST_F(EseekForm, DefaultsWithoutSettingsAndALineThatCannotBeOpened) {
    TForm4 form("0", out);
    TCiaComPort& port = *form.ESeek->ComPort;
    // No settings at all: port 0, 9600 baud, 7 data bits, even parity, one stop bit. No peer holds
    // that line, so opening fails and the label shows LineError.
    EXPECT_EQ(port.Port(), 0);
    EXPECT_EQ(port.Baudrate(), 9600);
    EXPECT_EQ(port.ByteSize(), 7);
    EXPECT_EQ(port.Parity(), ptEven);
    EXPECT_EQ(port.StopBits(), sbOne);
    EXPECT_FALSE(port.Open());
    EXPECT_NE(form.LineError(), "");
    EXPECT_EQ(form.Label1->text().toStdString(), form.LineError());

    // It still ends at its limit, with an empty result.
    root.write(out.substr(root.path().size()), "Last Name=STALE\r\n");
    // A short limit keeps the wait well under PumpUntil's 5000 ms.
    form.SetReadLimit(300ms);
    form.show();
    ASSERT_TRUE(PumpUntil([&] { return form.Finished(); }, 5000));
    EXPECT_TRUE(form.ResultWritten());
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadWholeFile(out), "");
    EXPECT_FALSE(form.isVisible());
}

TEST_F(EseekForm, CompleteSwipeWritesItsFieldsAndCloses) {
    SerialPeer line(4);
    seedPort("Port1", 4);
    TForm4 form("0", out);
    form.show();
    // The whole swipe in one write. The third sentinel ends the read, and the file gets TxPairs in
    // parser order.
    line.write(TxSwipe);
    ASSERT_TRUE(PumpUntil([&] { return form.Finished(); }));
    EXPECT_TRUE(form.ResultWritten());
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(ReadWholeFile(out), FileText(TxPairs()));
}

TEST_F(EseekForm, CancelDecodesWhatArrivedWithoutCutValues) {
    SerialPeer line(4);
    seedPort("Port1", 4);
    TForm4 form("0", out);
    form.show();
    // Cut inside "DCTJOHN QUI". The given names are cut, so the file holds only the licence number
    // and the last name.
    line.write(CutAfter(TwoSubfilesV08, "DCTJOHN QUI"));
    ASSERT_TRUE(PumpUntil([&] { return form.ESeek->DataIn.size() > 60; }));
    PumpQueued();
    EXPECT_FALSE(form.Finished());
    // The click finishes the form at once: Finished is true without pumping events.
    form.BitBtn1->click();
    EXPECT_TRUE(form.Finished());
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(ReadWholeFile(out), FileText({{"License Number", "X1234"}, {"Last Name", "PUBLIC"}}));
    // Closed once; a late press or tick changes nothing.
    fs::remove(out);
    form.BitBtn1Click();
    form.Timer1Timer();
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(EseekForm, CloseBoxIsACancel) {
    SerialPeer line(4);
    seedPort("Port1", 4);
    TForm4 form("0", out);
    form.show();
    line.write("%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?;6360");
    // 42 bytes is past track 1's 40, so some of track 2's start has been read.
    ASSERT_TRUE(PumpUntil([&] { return form.ESeek->DataIn.size() > 42; }));
    form.close();
    EXPECT_TRUE(form.Finished());
    // Track 1 without the licence number of track 2 is no licence: the file is empty, as for any
    // failed read.
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadWholeFile(out), "");
}

TEST_F(EseekForm, ReadLimitWithoutInputWritesAnEmptyFile) {
    SerialPeer line(4);
    seedPort("Port1", 4);
    root.write(out.substr(root.path().size()), "Last Name=STALE\r\n");
    TForm4 form("0", out);
    // The read limit is 200 ms, and elapsed must be at least that, so the form does not end early.
    form.SetReadLimit(200ms);
    QElapsedTimer shown;
    shown.start();
    form.show();
    PumpQueued();
    EXPECT_FALSE(form.Finished());
    ASSERT_TRUE(PumpUntil([&] { return form.Finished(); }, 5000));
    EXPECT_GE(shown.elapsed(), 200) << "ended before its limit";
    EXPECT_TRUE(form.ResultWritten());
    EXPECT_EQ(ReadWholeFile(out), "");
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(EseekForm, ResultThatCannotBeWrittenIsNoResult) {
    SerialPeer line(4);
    seedPort("Port1", 4);
    // The folder does not exist, so writing fails. ResultWritten is false, and the window still
    // closes.
    const std::string file = root.at("/missing/scanshellocr.txt");
    TForm4 form("0", file);
    form.show();
    line.write(TxSwipe);
    ASSERT_TRUE(PumpUntil([&] { return form.Finished(); }));
    EXPECT_FALSE(form.ResultWritten());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(form.isVisible());
}

// ---- the program ----

namespace {

struct AgentRun {
    // exitCode stays -1 unless the process reports one; ended tells whether it exited within the
    // wait.
    int exitCode = -1;
    bool ended = false;
    std::string output;
};

AgentRun RunPelvana(const TestRoot& Root, const QStringList& Args, int LimitMs = 10000) {
    // The program's read limit is passed through this environment variable, set for the run
    // through EnvGuard.
    EnvGuard limit("KIOVAHUB_PELVANA_TEST_LIMIT_MS", std::to_string(LimitMs));
    ProgramRun agent(TestBuildProgram("pelvana"), Root.path(), Args);
    AgentRun run;
    // Waits the limit plus 10 s, so a program that ends at its limit still counts as ended.
    run.ended = agent.waitForExit(LimitMs + 10000);
    if (!run.ended) {
        // A program that has not ended is stopped and waited on, so it does not outlive the test.
        agent.stop();
        agent.waitForExit(5000);
    }
    run.exitCode = agent.exitCode();
    run.output = agent.output();
    return run;
}

} // namespace

class PelvanaRun : public ::testing::Test {
protected:
    void SetUp() override {
        exchange = Locations::ExchangeDir();
        // Every program test needs the exchange folder's path, since the result file must lie
        // there.
        ASSERT_FALSE(exchange.empty());
        out = exchange + "scanshellocr.txt";
    }
    // The device's line in the seed file, read through the store by the agent.
    void seedLine(const std::string& Section, int Com) {
        // The device's line in the ini seed: 9600 baud, 8 data bits, parity 2 and one stop bit.
        root.writeSeed("[" + Section + "]\r\nEncPort=" + std::to_string(Com) +
                       "\r\nEncBaud=9600\r\nEncData=8\r\nEncParity=2\r\nEncStop=1\r\n");
    }
    TestRoot root;
    std::string exchange, out;
};

TEST_F(PelvanaRun, SwipeGivesTheLicenceFields) {
    seedLine("Port3", 6);
    KiovasimRun reader(root, QStringList{"eseek", "--com", "6"} +
                                 QStringList{"--swipe", QString::fromLatin1(TxSwipe.c_str()), "--chunk", "11",
                                             "--gap", "5"});
    ASSERT_TRUE(reader.linked);
    AgentRun run = RunPelvana(root, {"2", "scanshellocr.txt"});
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ReadWholeFile(out), FileText(TxPairs()));
}

TEST_F(PelvanaRun, BarcodeScanGivesTheLicenceFields) {
    seedLine("Port1", 2);
    root.write("/barcode.txt", TwoSubfilesV08);
    KiovasimRun reader(
        root,
        QStringList{"eseek", "--com", "2"} +
            QStringList{"--barcode-file", QString::fromStdString(root.at("/barcode.txt")), "--chunk", "16"});
    ASSERT_TRUE(reader.linked);
    // An absolute path inside the exchange folder is taken as it stands; a stale file there is replaced.
    const std::string file = root.at("/run/kiovahub/result.txt");
    root.write("/run/kiovahub/result.txt", "Last Name=STALE\r\n");
    AgentRun run = RunPelvana(root, {"x", QString::fromStdString(file)});
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ReadWholeFile(file), FileText(TwoSubfilesV08Sent));
    // kiovasim reports how many bytes it sent, which must be the whole file.
    EXPECT_NE(reader.outUntil(" bytes").find("SENT " + std::to_string(TwoSubfilesV08.size()) + " bytes"),
              std::string::npos);
}

TEST_F(PelvanaRun, NoInputWithinTheLimitGivesAnEmptyFile) {
    seedLine("Port1", 2);
    // --idle makes kiovasim hold the line open and send nothing.
    KiovasimRun reader(root, QStringList{"eseek", "--com", "2"} + QStringList{"--idle"});
    ASSERT_TRUE(reader.linked);
    root.write(out.substr(root.path().size()), "Last Name=STALE\r\n");
    // A 1500 ms limit. The stale file must be replaced by an empty one when the limit is reached.
    AgentRun run = RunPelvana(root, {"0", QString::fromStdString(out)}, 1500);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadWholeFile(out), "");
}

TEST_F(PelvanaRun, LineThatCannotBeOpenedGivesAnEmptyFileAtTheLimit) {
    seedLine("Port1", 8);
    AgentRun run = RunPelvana(root, {"0", "scanshellocr.txt"}, 1000);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Cannot open port"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadWholeFile(out), "");
}

TEST_F(PelvanaRun, MissingOrRefusedArgumentsEndAtOnceWithoutAFile) {
    // No arguments, one argument, sub-paths, a path that leaves the folder through "..", the
    // folder itself, and "..". Each must end with exit code 2.
    const std::vector<QStringList> cases = {{},
                                            {"0"},
                                            {"0", "sub/scanshellocr.txt"},
                                            {"0", "../scanshellocr.txt"},
                                            {"0", QString::fromStdString(exchange + "../scanshellocr.txt")},
                                            {"0", QString::fromStdString(exchange)},
                                            {"0", ".."}};
    // A refused result file is told with the folder it must lie in.
    const std::string where = "pelvana: the result file must lie in the private exchange folder " + exchange +
                              ": give a plain file name, or an absolute path of a file inside that folder.";
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        AgentRun run = RunPelvana(root, args, 30000);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        // Only the cases that give a result path expect the message naming the folder.
        if (args.size() == 2) {
            EXPECT_NE(run.output.find(where), std::string::npos) << run.output;
        }
    }
    // Nothing was written in the exchange folder, its parent, or the root.
    EXPECT_EQ(std::distance(fs::directory_iterator(exchange), fs::directory_iterator()), 0);
    EXPECT_FALSE(fs::exists(root.at("/run/scanshellocr.txt")));
    EXPECT_FALSE(fs::exists(root.at("/scanshellocr.txt")));
}

// An exchange folder open to others is no private folder: the agent names it and says what it must be.
TEST_F(PelvanaRun, AnExchangeFolderOpenToOthersIsNamed) {
    // Adds read and execute for others, so the folder is no longer 0700 for the run.
    fs::permissions(exchange, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    AgentRun run = RunPelvana(root, {"0", "scanshellocr.txt"}, 30000);
    // Others' rights are removed again before the asserts, so a failing ASSERT cannot leave the
    // folder open for later tests.
    fs::permissions(exchange, fs::perms::others_all, fs::perm_options::remove);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("pelvana: the result file must lie in the private exchange folder " + exchange +
                              ", which cannot be used: it must be a folder of this user's own, closed to "
                              "others (mode 0700)."),
              std::string::npos)
        << run.output;
    // The refused folder gets no result file.
    EXPECT_FALSE(fs::exists(out));
}

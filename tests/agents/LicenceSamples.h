/*
 * Serialises made-up licence records into the bytes that barcode and stripe readers pass on, and
 * pairs each with the fields expected back. Samples builds every case. Barcode cases start from Dl
 * or a hand-filled Barcode, set the fields that bend the layout, and go through Build. Stripe
 * cases are literal tracks with Track3 appended. Expected fields come from Person or Stripe, with
 * more pairs appended by With, and ValueIn looks up each expected name in a reply. No state is
 * shared between calls: Samples rebuilds the whole list each time.
 */
#pragma once
// Made-up licences in the shapes real readers deliver: AAMVA barcodes of every version from 01 to 10
// and from before the standard, from many jurisdictions (header variants, offsets and lengths a few
// bytes off or shorter than the data, subfiles without their type, line ends and separators of every
// kind or none, data that stops without its terminator or with a stray byte after it, the name forms,
// heights, colours and dates as issuers write them) and magnetic stripes. Each comes with the fields a
// person reading the card would write down. No real person's data.
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace licence {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pads V with leading zeros to Width digits and never cuts a longer number: Num(7, 2) is "07",
// Num(123, 2) is "123". The sizes are compared before the subtraction, so the unsigned difference
// never wraps.
inline std::string Num(std::size_t V, int Width) {
    std::string s = std::to_string(V);
    return std::string(Width > static_cast<int>(s.size()) ? Width - s.size() : 0, '0') + s;
}

// One subfile: its two-letter type, and its elements as written, each still beginning with its own
// element id.
struct Subfile {
    std::string type;
    std::vector<std::string> elements;
};

// An AAMVA file as an issuer writes it and a reader passes it on.
struct Barcode {
    // The defaults give a version 08 file with a line feed separator, the "ANSI " file type and
    // the textbook head, but no subfiles.
    std::string version = "08";
    std::string issuer = "636015";
    std::vector<Subfile> subfiles;
    // Used between elements and also as the second byte of the textbook head.
    char separator = '\n';
    // What stands before the file type as the reader sends it; the issuer counts its offsets from
    // the textbook form ("@", the separator, RS, CR).
    std::string head;
    // Unlike head, this is counted in the offsets. A type of another length, such as "AAMVA " or
    // "ANSI", therefore still gives offsets that land.
    std::string fileType = "ANSI ";
    int offsetSkew = 0; // added to every offset the header announces
    int lengthSkew = 0; // added to every length (a trailer counted that is not there)
    bool types = true;  // each subfile begins with its two-letter type
    std::string tail;   // what the reader sends after the file
    // The jurisdiction's version after the version: "01" for the versions after 01 and none for 01
    // when left empty; "-" for none at all.
    std::string jurisdictionVersion;
    bool noVersion = false;        // a file from before the standard: no version after the issuer number
    std::string terminator = "\r"; // what ends each subfile
    bool glued = false;            // the elements follow each other without a separator
    bool crlf = false;             // every line feed as CR LF, the offsets and lengths as written before
    bool headerTwice = false;      // the reader sends the header, then the whole file
};

// Lays out the head, the rest of the header, one ten-byte designator per subfile, the bodies, and
// then tail. Offsets are counted as if the textbook head were sent. For one version 08 subfile the
// textbook head is 4 bytes and the rest is 5+6+2+2+2 = 17, so the first body is announced at
// 4+17+10 = 31. A head of another length, a repeated header or CR LF conversion moves the data but
// not the announced numbers.
inline std::string Build(const Barcode& B) {
    const std::string textbook = std::string("@") + B.separator + "\x1e\r";
    // With no jurisdiction version given, version "08" comes out as "0801" and version "01" as
    // "01" alone.
    const std::string jurisdiction = B.jurisdictionVersion == "-"     ? ""
                                     : !B.jurisdictionVersion.empty() ? B.jurisdictionVersion
                                     : B.version == "01"              ? ""
                                                                      : "01";
    // noVersion drops the version and the jurisdiction version together; the two-digit subfile
    // count always follows.
    const std::string rest =
        B.fileType + B.issuer + (B.noVersion ? "" : B.version + jurisdiction) + Num(B.subfiles.size(), 2);
    // Where the first body starts: the textbook head, the rest of the header, and ten bytes for
    // each designator.
    std::size_t offset = textbook.size() + rest.size() + 10 * B.subfiles.size();
    std::string designators, bodies;
    for (const Subfile& s : B.subfiles) {
        // With types off, the body starts at its first element, but the designator below still
        // carries the type.
        std::string body = B.types ? s.type : "";
        // The separator goes only between elements, never before the first or after the last;
        // glued leaves it out entirely.
        for (std::size_t i = 0; i < s.elements.size(); ++i)
            body += (i && !B.glued ? std::string(1, B.separator) : "") + s.elements[i];
        body += B.terminator;
        // The announced length covers the type, elements, separators and terminator, plus the
        // skew. The next offset advances by the real length, so a skew shifts each number by the
        // same amount and never adds up: an offsetSkew of 3 makes every offset 3 high.
        designators += s.type + Num(offset + B.offsetSkew, 4) + Num(body.size() + B.lengthSkew, 4);
        offset += body.size();
        bodies += body;
    }
    // head replaces only the textbook part; the rest and the designators follow it unchanged.
    const std::string header = (B.head.empty() ? textbook : B.head) + rest + designators;
    // With headerTwice the bodies lie one whole header length later than the offsets announce.
    std::string out = (B.headerTwice ? header : "") + header + bodies + B.tail;
    // Each LF becomes CR LF, including the one in the textbook head and those between elements.
    // Offsets and lengths stay as counted before, so each converted LF pushes the later data one
    // byte further.
    if (B.crlf) {
        std::string converted;
        for (char c : out)
            converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
        out = converted;
    }
    return out;
}

// A file with a single DL subfile and every other field at its default.
inline Barcode Dl(const std::string& Version, const std::string& Issuer, std::vector<std::string> Elements) {
    Barcode b;
    b.version = Version;
    b.issuer = Issuer;
    b.subfiles = {{"DL", std::move(Elements)}};
    return b;
}

// Track 3 of the standard layout: versions, postal code (11), class (2), restrictions (10),
// endorsements (4), sex, height, weight, hair, eyes.
inline std::string Track3(const std::string& Postal, char Sex, const std::string& Height,
                          const std::string& Weight, const std::string& Hair, const std::string& Eyes) {
    // resize fills with blanks up to n, or cuts the text down to n.
    auto pad = [](std::string s, std::size_t n) {
        s.resize(n, ' ');
        return s;
    };
    // The class is fixed to "C " and fourteen blanks stand for the restrictions and endorsements.
    // A postal code of "787011234" is padded with two blanks to eleven characters. Height, weight,
    // hair and eyes go in exactly as the caller gives them.
    return "%0 " + pad(Postal, 11) + "C " + std::string(14, ' ') + Sex + Height + Weight + Hair + Eyes + "?";
}

// name labels the test case, data is what the reader sends, and expected holds the pairs the reply
// must contain.
struct Sample {
    std::string name;
    std::string data;
    Pairs expected;
};
// Makes gtest print a parameter by its name instead of its bytes.
inline void PrintTo(const Sample& S, std::ostream* Os) {
    *Os << S.name;
}

// The fields a person would write from a barcode of the current layouts.
inline Pairs Person(const std::string& Last, const std::string& First, const std::string& Middle,
                    const std::string& Address, const std::string& City, const std::string& State,
                    const std::string& Zip, const std::string& Number, const std::string& Dob,
                    const std::string& Expiry, const std::string& Sex, const std::string& Height) {
    // These keys differ in case from Stripe's for the expiry and the sex, and ValueIn compares
    // names exactly.
    return {{"Last Name", Last},
            {"First Name", First},
            {"Middle Name", Middle},
            {"Address1", Address},
            {"City", City},
            {"State", State},
            {"Zip", Zip},
            {"License Number", Number},
            {"DOB", Dob},
            {"EXPDATE", Expiry},
            {"SEX", Sex},
            {"HEIGHT", Height}};
}

// Appends More after P. For a repeated name, ValueIn therefore finds P's value first.
inline Pairs With(Pairs P, const Pairs& More) {
    P.insert(P.end(), More.begin(), More.end());
    return P;
}

// The fields a person would write from a magnetic stripe.
inline Pairs Stripe(const std::string& Last, const std::string& First, const std::string& Middle,
                    const std::string& Address, const std::string& City, const std::string& State,
                    const std::string& Zip, const std::string& Number, const std::string& Dob,
                    const std::string& Expiry, const std::string& Sex) {
    // Unlike Person, there is no HEIGHT pair.
    return {{"Last Name", Last},
            {"First Name", First},
            {"Middle Name", Middle},
            {"Address1", Address},
            {"City", City},
            {"State", State},
            {"Zip", Zip},
            {"License Number", Number},
            {"DOB", Dob},
            {"Expdate", Expiry},
            {"Sex", Sex}};
}

// Builds every sample anew on each call, in the order in which they are added.
inline std::vector<Sample> Samples() {
    std::vector<Sample> out;
    // Barcode samples are serialised here by Build; the expected pairs are stored as given.
    auto add = [&](const std::string& Name, const Barcode& B, const Pairs& Expected) {
        out.push_back({Name, Build(B), Expected});
    };

    // ---- version 01 ----
    add("V01TexasFullNameWithCommas",
        Dl("01", "636015",
           {"DAQ10234567", "DAAPUBLIC,JOHN,QUINCY", "DAG1500 CONGRESS AVE", "DAIAUSTIN", "DAJTX",
            "DAK787011234", "DARC", "DBA20290315", "DBB19850315", "DBC1", "DBD20210315", "DAU510", "DAW175",
            "DAYBRO", "DAZBLK"}),
        With(Person("PUBLIC", "JOHN", "QUINCY", "1500 CONGRESS AVE", "AUSTIN", "TX", "78701-1234", "10234567",
                    "1985-03-15", "2029-03-15", "M", "5'10\""),
             {{"ISSDATE", "2021-03-15"}}));
    {
        // A version 01 file writes its dates year first, so DBB19700704 is expected as 1970-07-04
        // and the height 511 as 5'11". The given names share one part with a blank between them.
        // lengthSkew 2 announces a body two bytes longer than it is.
        Barcode b = Dl("01", "636025",
                       {"DAQ29876543", "DAAROE,RICHARD M", "DAG42 WALNUT ST", "DAIPHILADELPHIA", "DAJPA",
                        "DAK19106", "DBA20280704", "DBB19700704", "DBC1", "DBD20200704", "DAU511"});
        b.lengthSkew = 2;
        add("V01PennsylvaniaGivenNamesInOnePartLengthCountsATrailer", b,
            Person("ROE", "RICHARD", "M", "42 WALNUT ST", "PHILADELPHIA", "PA", "19106", "29876543",
                   "1970-07-04", "2028-07-04", "M", "5'11\""));
    }
    {
        // "AAMVA" has the same five bytes as "ANSI ", so the offsets still land. The body starts
        // straight at DAQ, without its DL.
        Barcode b = Dl("01", "636000",
                       {"DAQT12345678", "DAADOE,JANE,A", "DAG800 E BROAD ST", "DAIRICHMOND", "DAJVA",
                        "DAK23219", "DBA20270101", "DBB19750101", "DBC2", "DBD20190101", "DAU504"});
        b.fileType = "AAMVA";
        b.types = false;
        add("V01VirginiaOldHeaderSubfileWithoutItsType", b,
            Person("DOE", "JANE", "A", "800 E BROAD ST", "RICHMOND", "VA", "23219", "T12345678", "1975-01-01",
                   "2027-01-01", "F", "5'04\""));
    }
    // The fourth comma part of the name is expected as the Suffix, and the DAH element as
    // Address2.
    add("V01NewJerseySuffixAsFourthPartAndSecondAddressLine",
        Dl("01", "636036",
           {"DAQS12345678901234", "DAASMITH,ROBERT,LEE,JR", "DAG12 PARK PL", "DAHAPT 3B", "DAINEWARK",
            "DAJNJ", "DAK07102", "DBA20260512", "DBB19880512", "DBC1", "DBD20220512", "DAU600"}),
        With(Person("SMITH", "ROBERT", "LEE", "12 PARK PL", "NEWARK", "NJ", "07102", "S12345678901234",
                    "1988-05-12", "2026-05-12", "M", "6'00\""),
             {{"Suffix", "JR"}, {"Address2", "APT 3B"}}));
    // The trailing comma leaves Middle Name empty. The written height "5'-04\"" is expected as
    // 5'04".
    add("V01MassachusettsTrailingCommaAndFeetInchesWritten",
        Dl("01", "636002",
           {"DAQS98765432", "DAATESTER,ANNA,", "DAG1 BEACON ST", "DAIBOSTON", "DAJMA", "DAK02108",
            "DBA20300909", "DBB19950909", "DBC2", "DBD20250909", "DAU5'-04\""}),
        Person("TESTER", "ANNA", "", "1 BEACON ST", "BOSTON", "MA", "02108", "S98765432", "1995-09-09",
               "2030-09-09", "F", "5'04\""));

    // ---- version 02 ----
    add("V02FloridaGivenNamesSeparatedByAComma",
        Dl("02", "636010",
           {"DCSGOMEZ", "DCTMARIA,ELENA", "DAQG123456789012", "DAG200 OCEAN DR", "DAIMIAMI BEACH", "DAJFL",
            "DAK331390000", "DBA04162031", "DBB04161979", "DBC2", "DBD04162023", "DAU505"}),
        Person("GOMEZ", "MARIA", "ELENA", "200 OCEAN DR", "MIAMI BEACH", "FL", "33139-0000", "G123456789012",
               "1979-04-16", "2031-04-16", "F", "5'05\""));
    {
        // The head "@\n\n" is three bytes, one short of the textbook four, so each body sits one
        // byte before its announced offset.
        Barcode b =
            Dl("02", "636026",
               {"DAQD08123456", "DCSMODELO", "DCTCARLOS JAVIER", "DAG1700 W WASHINGTON ST", "DAIPHOENIX",
                "DAJAZ", "DAK85007", "DBA11022033", "DBB11021971", "DBC1", "DBD11022021", "DAU509"});
        b.head = "@\n\n";
        add("V02ArizonaRecordSeparatorMissing", b,
            Person("MODELO", "CARLOS", "JAVIER", "1700 W WASHINGTON ST", "PHOENIX", "AZ", "85007",
                   "D08123456", "1971-11-02", "2033-11-02", "M", "5'09\""));
    }
    // A name without commas is expected with its last word before the suffix as the last name. DBB
    // comes before DBA, and dates are month first: DBB02021960 gives 1960-02-02.
    add("V02TennesseeFullNameWithoutCommasAndSuffix",
        Dl("02", "636053",
           {"DAQ123456789", "DAAJOHN PAUL TESTER JR", "DAG500 DEADERICK ST", "DAINASHVILLE", "DAJTN",
            "DAK37243", "DBB02021960", "DBA02022029", "DBD02022021", "DBC1", "DAU511"}),
        With(Person("TESTER", "JOHN", "PAUL", "500 DEADERICK ST", "NASHVILLE", "TN", "37243", "123456789",
                    "1960-02-02", "2029-02-02", "M", "5'11\""),
             {{"Suffix", "JR"}}));

    // ---- version 03 ----
    add("V03NewYorkHeightInInches",
        Dl("03", "636001",
           {"DCAD", "DCBNONE", "DCDNONE", "DBA06302031", "DCSEXAMPLE", "DCTALEX", "DBD06302023",
            "DBB06301990", "DBC1", "DAYGRN", "DAU070 in", "DAG1 STATE ST", "DAIALBANY", "DAJNY", "DAK12207",
            "DAQ123456789"}),
        Person("EXAMPLE", "ALEX", "", "1 STATE ST", "ALBANY", "NY", "12207", "123456789", "1990-06-30",
               "2031-06-30", "M", "5'10\""));
    {
        // Every announced offset is three bytes past where its body starts. In this version the
        // height 600 is still expected as 6'00".
        Barcode b =
            Dl("03", "636055",
               {"DAQ056123456", "DCSTESTER", "DCTJOHN,PAUL", "DAG55 PEACHTREE ST NE", "DAIATLANTA", "DAJGA",
                "DAK30303", "DBA08082029", "DBB08081982", "DBC1", "DBD08082021", "DAU600", "DAW190"});
        b.offsetSkew = 3;
        add("V03GeorgiaOffsetsThreeHigh", b,
            Person("TESTER", "JOHN", "PAUL", "55 PEACHTREE ST NE", "ATLANTA", "GA", "30303", "056123456",
                   "1982-08-08", "2029-08-08", "M", "6'00\""));
    }
    // Blanks around the commas are dropped, and "5-11" is expected as 5'11".
    add("V03NorthCarolinaBlanksAroundCommas",
        Dl("03", "636004",
           {"DAQ000012345678", "DAABLOGGS , FRED , W", "DAG300 FAYETTEVILLE ST", "DAIRALEIGH", "DAJNC",
            "DAK27601", "DBA10102030", "DBB10101986", "DBC1", "DBD10102022", "DAU5-11"}),
        Person("BLOGGS", "FRED", "W", "300 FAYETTEVILLE ST", "RALEIGH", "NC", "27601", "000012345678",
               "1986-10-10", "2030-10-10", "M", "5'11\""));
    // The given-name element splits at its blank into first and middle name. A height of 65 inches
    // is 5×12+5, so it is expected as 5'5".
    add("V03NewMexicoGivenNamesSeparatedByABlank",
        Dl("03", "636009",
           {"DAQ123456789", "DCSBACA", "DCTELENA ROSE", "DBB12121992", "DBA12122029", "DBD12122021", "DBC2",
            "DAU065 in", "DAG1100 S ST FRANCIS DR", "DAISANTA FE", "DAJNM", "DAK87505"}),
        Person("BACA", "ELENA", "ROSE", "1100 S ST FRANCIS DR", "SANTA FE", "NM", "87505", "123456789",
               "1992-12-12", "2029-12-12", "F", "5'5\""));

    // ---- version 04 ----
    add("V04CaliforniaSuffixElementAndPaddedPostalCode",
        Dl("04", "636014",
           {"DCAC",
            "DCBNONE",
            "DCDNONE",
            "DBA12312030",
            "DCSMODELO",
            "DACCARLOS",
            "DADLUIS",
            "DCUJR",
            "DBD12312022",
            "DBB12311990",
            "DBC1",
            "DAYBRN",
            "DAU068 IN",
            "DAG1 CAPITOL MALL",
            "DAISACRAMENTO",
            "DAJCA",
            "DAK958140000  ",
            "DAQD7654321",
            "DCF12/31/2022123AB/CDFD/30",
            "DCGUSA"}),
        With(Person("MODELO", "CARLOS", "LUIS", "1 CAPITOL MALL", "SACRAMENTO", "CA", "95814-0000",
                    "D7654321", "1990-12-31", "2030-12-31", "M", "5'8\""),
             {{"Suffix", "JR"}}));
    {
        // "@\n*\r" has the textbook length and differs only in the record separator, so the
        // offsets still land.
        Barcode b = Dl("04", "636035",
                       {"DAQS12345678901", "DCSSAMPLE", "DACJANE", "DADQ", "DBB07041985", "DBA07042029",
                        "DBD07042021", "DBC2", "DAU064 IN", "DAG100 W RANDOLPH ST", "DAICHICAGO", "DAJIL",
                        "DAK60601"});
        b.head = "@\n*\r";
        add("V04IllinoisOtherCharacterForTheRecordSeparator", b,
            Person("SAMPLE", "JANE", "Q", "100 W RANDOLPH ST", "CHICAGO", "IL", "60601", "S12345678901",
                   "1985-07-04", "2029-07-04", "F", "5'4\""));
    }
    // A comma splits the given names. The hyphens in the licence number are kept.
    add("V04WisconsinGivenNamesWithComma",
        Dl("04", "636031",
           {"DAQD123-4567-8901-23", "DCSLARSON", "DCTMARY,ANN", "DBB06061966", "DBA06062028", "DBD06062020",
            "DBC2", "DAU064 IN", "DAG2 E MAIN ST", "DAIMADISON", "DAJWI", "DAK53703"}),
        Person("LARSON", "MARY", "ANN", "2 E MAIN ST", "MADISON", "WI", "53703", "D123-4567-8901-23",
               "1966-06-06", "2028-06-06", "F", "5'4\""));

    // ---- version 05 ----
    {
        // Every announced offset is two bytes before its body.
        Barcode b = Dl("05", "636045",
                       {"DAQWDLAB123CD456", "DCSCITIZEN", "DACPAT", "DADLEE", "DBB02141993", "DBA02142028",
                        "DBD02142022", "DBC2", "DAU066 in", "DAG1500 JEFFERSON ST SE", "DAIOLYMPIA", "DAJWA",
                        "DAK98504"});
        b.offsetSkew = -2;
        add("V05WashingtonOffsetsTwoLow", b,
            Person("CITIZEN", "PAT", "LEE", "1500 JEFFERSON ST SE", "OLYMPIA", "WA", "98504", "WDLAB123CD456",
                   "1993-02-14", "2028-02-14", "F", "5'6\""));
    }
    {
        // The leading blank makes the head five bytes, so the data lies one byte after its
        // announced offsets.
        Barcode b =
            Dl("05", "636020",
               {"DAQ123456789", "DCSROE", "DACMARY", "DADELLEN", "DBB05051977", "DBA05052027", "DBD05052021",
                "DBC2", "DAU065 in", "DAG1437 BANNOCK ST", "DAIDENVER", "DAJCO", "DAK80202"});
        b.head = " @\n\x1e\r";
        add("V05ColoradoLeadingBlank", b,
            Person("ROE", "MARY", "ELLEN", "1437 BANNOCK ST", "DENVER", "CO", "80202", "123456789",
                   "1977-05-05", "2027-05-05", "F", "5'5\""));
    }
    // With no DAD element, Middle Name is expected empty.
    add("V05SouthDakota",
        Dl("05", "636042",
           {"DAQ01234567", "DCSFARMER", "DACJODY", "DBB07071970", "DBA07072027", "DBD07072022", "DBC2",
            "DAU066 in", "DAG118 W CAPITOL AVE", "DAIPIERRE", "DAJSD", "DAK57501"}),
        Person("FARMER", "JODY", "", "118 W CAPITOL AVE", "PIERRE", "SD", "57501", "01234567", "1970-07-07",
               "2027-07-07", "F", "5'6\""));

    // ---- version 06 ----
    {
        // The '#' after the textbook head makes it five bytes. The blanks inside the licence
        // number are kept.
        Barcode b = Dl("06", "636032",
                       {"DAQS 123 456 789 012", "DCSDOE", "DACJOHN", "DADALLEN", "DBB09091969", "DBA09092028",
                        "DBD09092024", "DBC1", "DAU072 in", "DAG100 N CAPITOL AVE", "DAILANSING", "DAJMI",
                        "DAK48933"});
        b.head = "@\n\x1e\r#";
        add("V06MichiganStrayCharacterBeforeTheFileType", b,
            Person("DOE", "JOHN", "ALLEN", "100 N CAPITOL AVE", "LANSING", "MI", "48933", "S 123 456 789 012",
                   "1969-09-09", "2028-09-09", "M", "6'0\""));
    }
    {
        // The head is the '@' alone, one byte, so each body starts three bytes before its
        // announced offset.
        Barcode b =
            Dl("06", "636023",
               {"DAQAB123456", "DCSPUBLIC", "DACJANE", "DADANN", "DBB03031991", "DBA03032029", "DBD03032025",
                "DBC2", "DAU063 in", "DAG30 E BROAD ST", "DAICOLUMBUS", "DAJOH", "DAK43215"});
        b.head = "@";
        add("V06OhioAtSignDirectlyBeforeTheFileType", b,
            Person("PUBLIC", "JANE", "ANN", "30 E BROAD ST", "COLUMBUS", "OH", "43215", "AB123456",
                   "1991-03-03", "2029-03-03", "F", "5'3\""));
    }
    // 75 inches is 6×12+3, so it is expected as 6'3".
    add("V06MarylandHeightInLowerCaseInches",
        Dl("06", "636003",
           {"DAQM123456789012", "DCSCITIZEN", "DACJOHN", "DADQ", "DBB11301979", "DBA11302029", "DBD11302021",
            "DBC1", "DAU075 in", "DAG10 LIGHT ST", "DAIBALTIMORE", "DAJMD", "DAK21202"}),
        Person("CITIZEN", "JOHN", "Q", "10 LIGHT ST", "BALTIMORE", "MD", "21202", "M123456789012",
               "1979-11-30", "2029-11-30", "M", "6'3\""));
    // A plain version 06 file without a middle name, as a baseline beside the bent ones.
    add("V06Utah",
        Dl("06", "636040",
           {"DAQ123456789", "DCSYOUNG", "DACSETH", "DBB04241989", "DBA04242029", "DBD04242021", "DBC1",
            "DAU073 in", "DAG350 N STATE ST", "DAISALT LAKE CITY", "DAJUT", "DAK84114"}),
        Person("YOUNG", "SETH", "", "350 N STATE ST", "SALT LAKE CITY", "UT", "84114", "123456789",
               "1989-04-24", "2029-04-24", "M", "6'1\""));

    // ---- version 07 ----
    add("V07NevadaPaddedNamesAndSecondAddressLine",
        Dl("07", "636049",
           {"DAQ1234567890", "DCSEXAMPLE     ", "DACCHRIS   ", "DADJ     ", "DBB11111988", "DBA11112028",
            "DBD11112020", "DBC1", "DAU071 in", "DAG2250 LAS VEGAS BLVD N", "DAHUNIT 12",
            "DAINORTH LAS VEGAS", "DAJNV", "DAK890301234  "}),
        With(Person("EXAMPLE", "CHRIS", "J", "2250 LAS VEGAS BLVD N", "NORTH LAS VEGAS", "NV", "89030-1234",
                    "1234567890", "1988-11-11", "2028-11-11", "M", "5'11\""),
             {{"Address2", "UNIT 12"}}));
    // An issue date of all zeros is expected as an empty ISSDATE; With appends it after the Person
    // pairs.
    add("V07MinnesotaIssueDateThatIsNoDate",
        Dl("07", "636038",
           {"DAQH123456789012", "DCSTESTER", "DACLEE", "DBB01311980", "DBA01312029", "DBD00000000", "DBC1",
            "DAU069 in", "DAG395 JOHN IRELAND BLVD", "DAISAINT PAUL", "DAJMN", "DAK55155"}),
        With(Person("TESTER", "LEE", "", "395 JOHN IRELAND BLVD", "SAINT PAUL", "MN", "55155",
                    "H123456789012", "1980-01-31", "2029-01-31", "M", "5'9\""),
             {{"ISSDATE", ""}}));
    // A plain version 07 file with all three name elements.
    add("V07SouthCarolina",
        Dl("07", "636005",
           {"DAQ123456789", "DCSGRAY", "DACROSE", "DADLYNN", "DBB09301983", "DBA09302030", "DBD09302022",
            "DBC2", "DAU064 in", "DAG1100 GERVAIS ST", "DAICOLUMBIA", "DAJSC", "DAK29201"}),
        Person("GRAY", "ROSE", "LYNN", "1100 GERVAIS ST", "COLUMBIA", "SC", "29201", "123456789",
               "1983-09-30", "2030-09-30", "F", "5'4\""));

    // ---- version 08 ----
    {
        // Two subfiles: the header is 4 + 17 + 20 bytes, so DL is announced at 41. ZT's offset
        // follows DL's real length, and both lengths are two bytes high.
        Barcode b;
        b.version = "08";
        b.issuer = "636015";
        b.subfiles = {{"DL",
                       {"DCAC", "DCBNONE", "DCDNONE", "DBA03152030", "DCSSAMPLE", "DACJANE", "DADANN",
                        "DBD03152022", "DBB07041985", "DBC2", "DAYBRO", "DAU064 IN", "DAG100 CONGRESS AVE",
                        "DAIAUSTIN", "DAJTX", "DAK787011234  ", "DAQ12345678", "DCFTX0000001", "DCGUSA"}},
                      {"ZT", {"ZTAN", "ZTB00"}}};
        b.lengthSkew = 2;
        add("V08TexasTwoSubfilesLengthsCountATrailer", b,
            Person("SAMPLE", "JANE", "ANN", "100 CONGRESS AVE", "AUSTIN", "TX", "78701-1234", "12345678",
                   "1985-07-04", "2030-03-15", "F", "5'4\""));
    }
    // Dates are year first here. 165 cm is about 64.96 inches, expected as 5'5". The blanks after
    // the postal code are trimmed.
    add("V08OntarioYearFirstDatesAndCentimetres",
        Dl("08", "636012",
           {"DAQT1234-56789-85315", "DCSTREMBLAY", "DACMARIE", "DADCLAIRE", "DBB19850315", "DBA20300315",
            "DBD20250315", "DBC2", "DAU165 cm", "DAG10 KING ST W", "DAITORONTO", "DAJON", "DAKM5H 1A1    "}),
        Person("TREMBLAY", "MARIE", "CLAIRE", "10 KING ST W", "TORONTO", "ON", "M5H 1A1", "T1234-56789-85315",
               "1985-03-15", "2030-03-15", "F", "5'5\""));
    // 180 CM, in capitals, is about 70.87 inches, expected as 5'11".
    add("V08Alberta",
        Dl("08", "636028",
           {"DAQ123456-789", "DCSSINCLAIR", "DACKEVIN", "DADJAMES", "DBB19890620", "DBA20290620",
            "DBD20240620", "DBC1", "DAU180 CM", "DAG10025 102A AVE NW", "DAIEDMONTON", "DAJAB",
            "DAKT5J 2Z2    "}),
        Person("SINCLAIR", "KEVIN", "JAMES", "10025 102A AVE NW", "EDMONTON", "AB", "T5J 2Z2", "123456-789",
               "1989-06-20", "2029-06-20", "M", "5'11\""));
    {
        // The subfile type is ID instead of DL; the fields expected are the same.
        Barcode b;
        b.version = "08";
        b.issuer = "636026";
        b.subfiles = {{"ID",
                       {"DAQB12345678", "DCSMODELO", "DACROSA", "DBB05251950", "DBA05252031", "DBD05252023",
                        "DBC2", "DAU061 in", "DAG1700 W WASHINGTON ST", "DAIPHOENIX", "DAJAZ", "DAK85007"}}};
        add("V08ArizonaIdentificationCard", b,
            Person("MODELO", "ROSA", "", "1700 W WASHINGTON ST", "PHOENIX", "AZ", "85007", "B12345678",
                   "1950-05-25", "2031-05-25", "F", "5'1\""));
    }

    // ---- version 09 ----
    add("V09NewYorkSexNotSpecified",
        Dl("09", "636001",
           {"DAQ234567890", "DCSEXAMPLE", "DACSAM", "DBB08151999", "DBA08152031", "DBD08152023", "DBC9",
            "DAU067 in", "DAG50 BROADWAY", "DAINEW YORK", "DAJNY", "DAK10004"}),
        Person("EXAMPLE", "SAM", "", "50 BROADWAY", "NEW YORK", "NY", "10004", "234567890", "1999-08-15",
               "2031-08-15", "", "5'7\""));
    {
        // The reader appends CR LF after the file, outside any announced length.
        Barcode b =
            Dl("09", "636000",
               {"DAQT87654321", "DCSCARTER", "DACLEE", "DADANN", "DBB12251984", "DBA12252030", "DBD12252022",
                "DBC2", "DAU062 in", "DAG900 E MAIN ST", "DAIRICHMOND", "DAJVA", "DAK23219"});
        b.tail = "\r\n";
        add("V09VirginiaReaderAddsALineEnd", b,
            Person("CARTER", "LEE", "ANN", "900 E MAIN ST", "RICHMOND", "VA", "23219", "T87654321",
                   "1984-12-25", "2030-12-25", "F", "5'2\""));
    }
    // DAH is expected as Address2, and the written "5'-08\"" as 5'08".
    add("V09OregonFeetInchesWrittenAndSecondAddressLine",
        Dl("09", "636029",
           {"DAQ1234567", "DCSOLSEN", "DACERIK", "DBB03171987", "DBA03172029", "DBD03172021", "DBC1",
            "DAU5'-08\"", "DAG1905 LANA AVE NE", "DAHSTE 100", "DAISALEM", "DAJOR", "DAK97314"}),
        With(Person("OLSEN", "ERIK", "", "1905 LANA AVE NE", "SALEM", "OR", "97314", "1234567", "1987-03-17",
                    "2029-03-17", "M", "5'08\""),
             {{"Address2", "STE 100"}}));

    // ---- version 10 ----
    add("V10IndianaFeetInchesWritten",
        Dl("10", "636037",
           {"DAQ1234-56-7890", "DCSBAKER", "DACTOM", "DADRAY", "DBB04041978", "DBA04042030", "DBD04042024",
            "DBC1", "DAU5'-09\"", "DAG100 N SENATE AVE", "DAIINDIANAPOLIS", "DAJIN", "DAK46204"}),
        Person("BAKER", "TOM", "RAY", "100 N SENATE AVE", "INDIANAPOLIS", "IN", "46204", "1234-56-7890",
               "1978-04-04", "2030-04-04", "M", "5'09\""));
    {
        // Two subfiles, each with its offset and its length one byte high.
        Barcode b;
        b.version = "10";
        b.issuer = "636046";
        b.subfiles = {
            {"DL",
             {"DAQS12345678", "DCSHUNTER", "DACLUCY", "DADMAE", "DBB10311994", "DBA10312028", "DBD10312024",
              "DBC2", "DAU065 in", "DAG200 MERO ST", "DAIFRANKFORT", "DAJKY", "DAK40601"}},
            {"ZK", {"ZKAYES", "ZKB01"}}};
        b.offsetSkew = 1;
        b.lengthSkew = 1;
        add("V10KentuckyTwoSubfilesOffsetsAndLengthsOff", b,
            Person("HUNTER", "LUCY", "MAE", "200 MERO ST", "FRANKFORT", "KY", "40601", "S12345678",
                   "1994-10-31", "2028-10-31", "F", "5'5\""));
    }
    // The blank before "170 cm" must be skipped. 170 cm is about 66.9 inches, expected as 5'7".
    add("V10BritishColumbiaBlankBeforeTheHeight",
        Dl("10", "636028",
           {"DAQ7654321", "DCSFRASER", "DACANNE", "DBB19910101", "DBA20310101", "DBD20260101", "DBC2",
            "DAU 170 cm", "DAG501 BELLEVILLE ST", "DAIVICTORIA", "DAJBC", "DAKV8V 1X4    "}),
        Person("FRASER", "ANNE", "", "501 BELLEVILLE ST", "VICTORIA", "BC", "V8V 1X4", "7654321",
               "1991-01-01", "2031-01-01", "F", "5'7\""));

    // ---- header shapes of the field ----
    {
        // "AAMVA " is six bytes. The rest of the header grows by one, and the offsets are counted
        // with it.
        Barcode b =
            Dl("08", "636021",
               {"DAQ123456789", "DCSRIVERA", "DACANA", "DADLUZ", "DBB02281987", "DBA02282031", "DBD02282023",
                "DBC2", "DAU062 in", "DAG1 STATE CAPITOL", "DAILITTLE ROCK", "DAJAR", "DAK72201"});
        b.fileType = "AAMVA ";
        add("V08ArkansasAamvaFollowedByABlank", b,
            Person("RIVERA", "ANA", "LUZ", "1 STATE CAPITOL", "LITTLE ROCK", "AR", "72201", "123456789",
                   "1987-02-28", "2031-02-28", "F", "5'2\""));
    }
    {
        // "ANSI" without its blank is four bytes; the offsets still account for it.
        Barcode b = Dl("09", "636019",
                       {"DAQ987654321", "DCSKEALOHA", "DACKAI", "DBB06151995", "DBA06152030", "DBD06152022",
                        "DBC1", "DAU070 in", "DAG415 S BERETANIA ST", "DAIHONOLULU", "DAJHI", "DAK96813"});
        b.fileType = "ANSI";
        add("V09HawaiiAnsiWithoutABlank", b,
            Person("KEALOHA", "KAI", "", "415 S BERETANIA ST", "HONOLULU", "HI", "96813", "987654321",
                   "1995-06-15", "2030-06-15", "M", "5'10\""));
    }
    {
        // The jurisdiction version "00" makes the header read "0100" after the issuer.
        Barcode b = Dl("01", "636007",
                       {"DAQ55512345", "DAASTONE,MARK,T", "DAG4 PINE RD", "DAIHELENA", "DAJMT", "DAK59601",
                        "DBA20290101", "DBB19810101", "DBC1", "DBD20210101", "DAU601"});
        b.jurisdictionVersion = "00";
        add("V01MontanaWithAJurisdictionVersion", b,
            Person("STONE", "MARK", "T", "4 PINE RD", "HELENA", "MT", "59601", "55512345", "1981-01-01",
                   "2029-01-01", "M", "6'01\""));
    }
    {
        // With no version, the two-digit subfile count follows the issuer number at once.
        Barcode b = Dl("01", "636018",
                       {"DAQ0123456", "DAAHILL,GRACE,E", "DAG77 ELM AVE", "DAIDES MOINES", "DAJIA",
                        "DAK50309", "DBA20270505", "DBB19650505", "DBC2", "DAU505"});
        b.fileType = "AAMVA";
        b.noVersion = true;
        add("PreStandardIowaAamvaWithoutAVersion", b,
            Person("HILL", "GRACE", "E", "77 ELM AVE", "DES MOINES", "IA", "50309", "0123456", "1965-05-05",
                   "2027-05-05", "F", "5'05\""));
    }
    {
        // A head without '@' is three bytes, so the bodies lie one byte early.
        Barcode b = Dl("08", "636047",
                       {"DAQ12345678", "DCSNOVAK", "DACPETER", "DBB10101972", "DBA10102028", "DBD10102020",
                        "DBC1", "DAU069 in", "DAG1 MONUMENT CIR", "DAIINDIANOLA", "DAJNE", "DAK68509"});
        b.head = "\n\x1e\r";
        add("V08NebraskaWithoutTheAtSign", b,
            Person("NOVAK", "PETER", "", "1 MONUMENT CIR", "INDIANOLA", "NE", "68509", "12345678",
                   "1972-10-10", "2028-10-10", "M", "5'9\""));
    }
    {
        // The file type comes in small letters and has the same length, so only its case differs.
        Barcode b = Dl("05", "636039",
                       {"DAQNHL12345678", "DCSWHITE", "DACEMMA", "DBB12011990", "DBA12012028", "DBD12012020",
                        "DBC2", "DAU064 in", "DAG33 CAPITOL ST", "DAICONCORD", "DAJNH", "DAK03301"});
        b.fileType = "ansi ";
        add("V05NewHampshireFileTypeInSmallLetters", b,
            Person("WHITE", "EMMA", "", "33 CAPITOL ST", "CONCORD", "NH", "03301", "NHL12345678",
                   "1990-12-01", "2028-12-01", "F", "5'4\""));
    }
    {
        // The LF in the head shifts DL one byte. DL's 13 elements have 12 separators, each growing
        // by one byte, so ZM lies 13 bytes after its announced offset.
        Barcode b;
        b.version = "08";
        b.issuer = "636030";
        b.subfiles = {
            {"DL",
             {"DAQ123456789", "DCSMARTIN", "DACLOUIS", "DADPAUL", "DBB07141983", "DBA07142029", "DBD07142021",
              "DBC1", "DAU071 in", "DAG100 CAPITOL DR", "DAIJEFFERSON CITY", "DAJMO", "DAK65101"}},
            {"ZM", {"ZMAX", "ZMB1"}}};
        b.crlf = true;
        add("V08MissouriCrLfLineEnds", b,
            Person("MARTIN", "LOUIS", "PAUL", "100 CAPITOL DR", "JEFFERSON CITY", "MO", "65101", "123456789",
                   "1983-07-14", "2029-07-14", "M", "5'11\""));
    }
    {
        // The textbook head becomes "@\r\x1e\r", and the elements are separated by CR, the same
        // byte that ends the subfile.
        Barcode b =
            Dl("06", "636027",
               {"DAQ9876543", "DCSHOLT", "DACRUTH", "DADANN", "DBB03031958", "DBA03032028", "DBD03032020",
                "DBC2", "DAU063 in", "DAG1 CAPITOL ST", "DAIBISMARCK", "DAJND", "DAK58505"});
        b.separator = '\r';
        add("V06NorthDakotaCrAloneBetweenElements", b,
            Person("HOLT", "RUTH", "ANN", "1 CAPITOL ST", "BISMARCK", "ND", "58505", "9876543", "1958-03-03",
                   "2028-03-03", "F", "5'3\""));
    }

    {
        // The header is sent first, then the whole file, so the bodies lie one header length past
        // their offsets.
        Barcode b = Dl("08", "636033",
                       {"DAQ987654321", "DCSLOPEZ", "DACMARTA", "DBB11221991", "DBA11222029", "DBD11222021",
                        "DBC2", "DAU062 in", "DAG1 CAPITOL ST", "DAICHARLESTON", "DAJWV", "DAK25305"});
        b.headerTwice = true;
        add("V08WestVirginiaHeaderSentTwice", b,
            Person("LOPEZ", "MARTA", "", "1 CAPITOL ST", "CHARLESTON", "WV", "25305", "987654321",
                   "1991-11-22", "2029-11-22", "F", "5'2\""));
    }
    {
        // This head is 17 bytes, 13 more than the textbook form, so each body lies 13 bytes after
        // its announced offset.
        Barcode b = Dl("06", "636011",
                       {"DAQ1234567", "DCSFORD", "DACALAN", "DBB02021962", "DBA02022028", "DBD02022020",
                        "DBC1", "DAU070 in", "DAG101 PINE ST", "DAIDOVER", "DAJDE", "DAK19901"});
        b.head = "ANSI 6360110\r@\n\x1e\r";
        add("V06DelawarePieceOfAHeaderBeforeTheWholeOne", b,
            Person("FORD", "ALAN", "", "101 PINE ST", "DOVER", "DE", "19901", "1234567", "1962-02-02",
                   "2028-02-02", "M", "5'10\""));
    }

    // ---- data that ends as readers end it ----
    {
        // The subfile ends in a line feed instead of CR.
        Barcode b = Dl("08", "636034",
                       {"DAQ1112223", "DCSWOLFE", "DACDANA", "DBB05051985", "DBA05052029", "DBD05052021",
                        "DBC2", "DAU066 in", "DAG1 CAPITOL SQ", "DAISANTA FE", "DAJNM", "DAK87501"});
        b.terminator = "\n";
        add("V08NewMexicoEndsInALineFeedOnly", b,
            Person("WOLFE", "DANA", "", "1 CAPITOL SQ", "SANTA FE", "NM", "87501", "1112223", "1985-05-05",
                   "2029-05-05", "F", "5'6\""));
    }
    {
        // The body ends at its last element, with no terminator at all.
        Barcode b = Dl("09", "636024",
                       {"DAQ222333444", "DCSBURNS", "DACOWEN", "DBB08081978", "DBA08082030", "DBD08082022",
                        "DBC1", "DAU072 in", "DAG700 CAPITOL AVE", "DAIFRANKFORT", "DAJKY", "DAK40601"});
        b.terminator = "";
        add("V09KentuckyWithoutAnyTerminator", b,
            Person("BURNS", "OWEN", "", "700 CAPITOL AVE", "FRANKFORT", "KY", "40601", "222333444",
                   "1978-08-08", "2030-08-08", "M", "6'0\""));
    }
    {
        // One stray byte follows the terminator, outside any announced length.
        Barcode b = Dl("10", "636043",
                       {"DAQ3334445", "DCSMOSS", "DACIVY", "DBB01021999", "DBA01022031", "DBD01022023",
                        "DBC2", "DAU061 in", "DAG200 E COLFAX AVE", "DAIAURORA", "DAJCO", "DAK80010"});
        b.tail = "\x03";
        add("V10ColoradoStrayByteAfterTheTerminator", b,
            Person("MOSS", "IVY", "", "200 E COLFAX AVE", "AURORA", "CO", "80010", "3334445", "1999-01-02",
                   "2031-01-02", "F", "5'1\""));
    }

    // ---- values that must not be cut or run on ----
    {
        // With no terminator and lengthSkew -7, the announced length ends seven bytes inside
        // "DAK041011234". The whole Zip, 04101-1234, is still expected.
        Barcode b = Dl("04", "636048",
                       {"DAQ4445556", "DCSQUINN", "DACNORA", "DBB09191980", "DBA09192028", "DBD09192020",
                        "DBC2", "DAU065 in", "DAG12 SHORE RD", "DAIPORTLAND", "DAJME", "DAK041011234"});
        b.terminator = "";
        b.lengthSkew = -7;
        add("V04MaineSubfileAnnouncedShorterThanItsData", b,
            Person("QUINN", "NORA", "", "12 SHORE RD", "PORTLAND", "ME", "04101-1234", "4445556",
                   "1980-09-19", "2028-09-19", "F", "5'5\""));
    }
    {
        // The elements run together with no separator. DBD stands first and is expected as ISSDATE
        // 2023-08-10.
        Barcode b = Dl("08", "636001",
                       {"DAQ555666777", "DCSTAYLOR", "DACJORDAN", "DADLEE", "DBD08102023", "DBB09091986",
                        "DBA09092031", "DBC1", "DAYBRO", "DAU068 in", "DAG9 RIVER ST", "DAITROY", "DAJNY",
                        "DAK12180", "DCGUSA"});
        b.glued = true;
        add("V08NewYorkPayloadWithoutSeparators", b,
            With(Person("TAYLOR", "JORDAN", "LEE", "9 RIVER ST", "TROY", "NY", "12180", "555666777",
                        "1986-09-09", "2031-09-09", "M", "5'8\""),
                 {{"ISSDATE", "2023-08-10"}}));
    }
    {
        // The elements are run together. DBC1 is expected as M, and eyes and hair as BLU and BLK.
        Barcode b = Dl("09", "636009",
                       {"DAQ098765432", "DCSSALAZAR", "DACLUIS", "DBB06221984", "DBA06222030", "DBD06222022",
                        "DBC1", "DAYBLU", "DAU070 in", "DAZBLK", "DAG506 OLD SANTA FE TRL", "DAISANTA FE",
                        "DAJNM", "DAK87501"});
        b.glued = true;
        add("V09NewMexicoPayloadWithoutSeparatorsOneCharacterSex", b,
            With(Person("SALAZAR", "LUIS", "", "506 OLD SANTA FE TRL", "SANTA FE", "NM", "87501", "098765432",
                        "1984-06-22", "2030-06-22", "M", "5'10\""),
                 {{"EYE COLOR", "BLU"}, {"HAIR COLOR", "BLK"}}));
    }
    {
        // Fixed-width elements, each padded with blanks, that the reader runs together.
        Barcode b = Dl("04", "636017",
                       {"DAQ12345678901       ", "DCSNAKAMURA          ", "DACKENJI             ", "DAYBRN",
                        "DAU069 in", "DAZBLK", "DBC1", "DAG4 CAPITOL SQ       ", "DAIOLYMPIA           ",
                        "DAJWA", "DAK98501     ", "DBB03031983", "DBA03032029", "DBD03032021"});
        // Glued, blank-padded elements are expected with their padding trimmed.
        b.glued = true;
        add("V04WashingtonFixedWidthElementsRunTogether", b,
            With(Person("NAKAMURA", "KENJI", "", "4 CAPITOL SQ", "OLYMPIA", "WA", "98501", "12345678901",
                        "1983-03-03", "2029-03-03", "M", "5'9\""),
                 {{"EYE COLOR", "BRO"}, {"HAIR COLOR", "BLK"}}));
    }
    // DAY and DAU share one element without a separator between them. DAZBROWN is expected as the
    // three letters BRO.
    add("V08IllinoisEyesAndHeightWithoutASeparatorBetweenThem",
        Dl("08", "636035",
           {"DAQP12345678901", "DCSNOWAK", "DACANNA", "DBB08081988", "DBA08082028", "DBD08082020", "DBC2",
            "DAYGRNDAU066 in", "DAZBROWN", "DAG1 N STATE ST", "DAICHICAGO", "DAJIL", "DAK60602"}),
        With(Person("NOWAK", "ANNA", "", "1 N STATE ST", "CHICAGO", "IL", "60602", "P12345678901",
                    "1988-08-08", "2028-08-08", "F", "5'6\""),
             {{"EYE COLOR", "GRN"}, {"HAIR COLOR", "BRO"}}));
    // A DAU element with no value is expected as an empty HEIGHT.
    add("V07IdahoEmptyHeightElement",
        Dl("07", "636050",
           {"DAQAB123456C", "DCSLANE", "DACROSS", "DBB04141976", "DBA04142028", "DBD04142020", "DBC1", "DAU",
            "DAG700 W JEFFERSON ST", "DAIBOISE", "DAJID", "DAK83720"}),
        Person("LANE", "ROSS", "", "700 W JEFFERSON ST", "BOISE", "ID", "83720", "AB123456C", "1976-04-14",
               "2028-04-14", "M", ""));

    // ---- values as issuers write them ----
    add("V03VermontTrailingCommasAndPeriods",
        Dl("03", "636024",
           {"DAQ12345678", "DCSPUBLIC,", "DACJANE.", "DBB03031983", "DBA03032029", "DBD03032021", "DBC2",
            "DAU066 in", "DAG9206-12 FAKEDVILLE AVE,", "DAIRIVERS.", "DAJVT", "DAK05602"}),
        Person("PUBLIC", "JANE", "", "9206-12 FAKEDVILLE AVE", "RIVERS", "VT", "05602", "12345678",
               "1983-03-03", "2029-03-03", "F", "5'6\""));
    // A two-word DAC element is expected as first name and middle name.
    add("V09WyomingGivenNameElementWithTwoWords",
        Dl("09", "636060",
           {"DAQ123456-789", "DCSCARSON", "DACJOHN CHESTER", "DBB11111971", "DBA11112029", "DBD11112021",
            "DBC1", "DAU071 in", "DAG122 W 25TH ST", "DAICHEYENNE", "DAJWY", "DAK82002"}),
        Person("CARSON", "JOHN", "CHESTER", "122 W 25TH ST", "CHEYENNE", "WY", "82002", "123456-789",
               "1971-11-11", "2029-11-11", "M", "5'11\""));
    // DAL stands in place of DAG and is expected as Address1. The two-letter colours BL and BR are
    // expected as BLU and BRO.
    add("V01KansasResidenceStreetAndTwoLetterColours",
        Dl("01", "636022",
           {"DAQK00112233", "DAAFIELD,AMOS,J", "DAL915 SW HARRISON ST", "DAITOPEKA", "DAJKS", "DAK66612",
            "DBA20300606", "DBB19770606", "DBC1", "DBD20220606", "DAU510", "DAYBL", "DAZBR"}),
        With(Person("FIELD", "AMOS", "J", "915 SW HARRISON ST", "TOPEKA", "KS", "66612", "K00112233",
                    "1977-06-06", "2030-06-06", "M", "5'10\""),
             {{"EYE COLOR", "BLU"}, {"HAIR COLOR", "BRO"}}));

    // ---- magnetic stripes ----
    auto swipe = [&](const std::string& Name, const std::string& Data, const Pairs& Expected) {
        // Stripe data goes in as written, with no Build step.
        out.push_back({Name, Data, Expected});
    };
    // The nine-digit postal code on track 3 is expected as Zip 78701 only. The part after '$' in
    // the address is expected as Address2.
    swipe("StripeTexas",
          "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?;63601512345678=250419800101?" +
              Track3("787011234", 'M', "510", "180", "BRO", "BLU"),
          With(Stripe("DOE", "JOHN", "Q", "123 MAIN ST", "AUSTIN", "TX", "78701", "12345678", "1980-01-01",
                      "2025-04-01", "M"),
               {{"Address2", "APT 4"}}));
    // The expected licence number and dates are read from the digits around '='. Sex '2' on track
    // 3 is expected as F.
    swipe("StripeFloridaNumberOverflowsIntoTheDates",
          "%FLMIAMI^GOMEZ$MARIA$ELENA^200 OCEAN DR^?;6360100712345678901=2812197504160?" +
              Track3("33139", '2', "505", "130", "BLK", "BRO"),
          Stripe("GOMEZ", "MARIA", "ELENA", "200 OCEAN DR", "MIAMI", "FL", "33139", "G123456789010",
                 "1975-04-16", "2028-12-16", "F"));
    // Another stripe with sex '2' on track 3, expected as F.
    swipe("StripeOhio",
          "%OHCOLUMBUS^PUBLIC$JANE$A^1 HIGH ST^?;6360230102345678=280719900722?" +
              Track3("43215", '2', "504", "120", "BRO", "GRN"),
          Stripe("PUBLIC", "JANE", "A", "1 HIGH ST", "COLUMBUS", "OH", "43215", "AB345678", "1990-07-22",
                 "2028-07-22", "F"));
    // Only one given name, so Middle Name is empty. Sex '1' is expected as M.
    swipe("StripePennsylvania",
          "%PAPHILADELPHIA^BROWN$TOM^9 ELM ST^?;63602512345678=260719800315?" +
              Track3("19103", '1', "600", "200", "BLK", "BRO"),
          Stripe("BROWN", "TOM", "", "9 ELM ST", "PHILADELPHIA", "PA", "19103", "12345678", "1980-03-15",
                 "2026-07-16", "M"));
    // The track 3 postal code starts with a blank, and Zip is expected as its first five digits.
    swipe("StripeCalifornia",
          "%CASACRAMENTO^MODELO$CARLOS$LUIS^1 CAPITOL MALL^?;636014123456789=301219901231?" +
              Track3(" 958140000", '1', "508", "170", "BLK", "BRN"),
          Stripe("MODELO", "CARLOS", "LUIS", "1 CAPITOL MALL", "SACRAMENTO", "CA", "95814", "123456789",
                 "1990-12-31", "2030-12-31", "M"));
    // A name without '$' in reading order: the last word is expected as the last name, and the
    // first two as first and middle name.
    swipe("StripeMarylandNameInReadingOrder",
          "%MDBALTIMORE^JOHN Q CITIZEN^10 LIGHT ST^?;6360031234567890123=291119791130?" +
              Track3("21202", '1', "603", "210", "BRO", "BLU"),
          Stripe("CITIZEN", "JOHN", "Q", "10 LIGHT ST", "BALTIMORE", "MD", "21202", "1234567890123",
                 "1979-11-30", "2029-11-30", "M"));
    // Name parts ending in commas lose them, and the empty third part leaves Middle Name empty.
    swipe("StripeColoradoNamePartsEndInCommas",
          "%CODENVER^DOE,$JANE,$^1437 BANNOCK ST^?;636020123456789=271219921231?" +
              Track3("80202", '2', "505", "125", "BLN", "BLU"),
          Stripe("DOE", "JANE", "", "1437 BANNOCK ST", "DENVER", "CO", "80202", "123456789", "1992-12-31",
                 "2027-12-31", "F"));
    // Without track 3, Zip and Sex are both expected empty.
    swipe("StripeNewYorkWithoutTrackThree",
          "%NYALBANY^EXAMPLE$ALEX$^1 STATE ST^?;636001987654321=300319960315?",
          Stripe("EXAMPLE", "ALEX", "", "1 STATE ST", "ALBANY", "NY", "", "987654321", "1996-03-15",
                 "2030-03-15", ""));
    // The part after '$' in the address is expected as Address2.
    swipe("StripeGeorgiaSecondAddressLine",
          "%GAATLANTA^TESTER$JOHN$PAUL^55 PEACHTREE ST NE$STE 200^?;636055123456789=280919750905?" +
              Track3("30303", '1', "600", "190", "BRO", "HAZ"),
          With(Stripe("TESTER", "JOHN", "PAUL", "55 PEACHTREE ST NE", "ATLANTA", "GA", "30303", "123456789",
                      "1975-09-05", "2028-09-05", "M"),
               {{"Address2", "STE 200"}}));
    // The city fills thirteen characters, "NORTH LAS VEG", with no caret after it, so the name
    // follows at once.
    swipe("StripeNevadaFullLengthCity",
          "%NVNORTH LAS VEGDOE$JOHN$^2250 LAS VEGAS BLVD N^?;6360491234567890=271119871101?" +
              Track3("89030", '1', "511", "185", "BLK", "BRO"),
          Stripe("DOE", "JOHN", "", "2250 LAS VEGAS BLVD N", "NORTH LAS VEG", "NV", "89030", "1234567890",
                 "1987-11-01", "2027-11-01", "M"));
    // A comma after the last name, then two given names split at their blank. The sex is the
    // letter F.
    swipe("StripeBritishColumbiaLastNameThenGivenNames",
          "%BCVICTORIA^FRASER,$ANNE MARIE^501 BELLEVILLE ST^?;6360287654321=310119910101?" +
              Track3("V8V 1X4", 'F', "507", "060", "BRO", "GRN"),
          Stripe("FRASER", "ANNE", "MARIE", "501 BELLEVILLE ST", "VICTORIA", "BC", "V8V 1X4", "7654321",
                 "1991-01-01", "2031-01-01", "F"));
    // The trailing periods and commas on city, name and address are dropped.
    swipe("StripeArizonaValuesEndInPeriodsAndCommas",
          "%AZPHOENIX.^MODELO,$ROSA.$^1700 W WASHINGTON ST,^?;636026123456789=310519500525?" +
              Track3("85007", '2', "501", "140", "BLK", "BRO"),
          Stripe("MODELO", "ROSA", "", "1700 W WASHINGTON ST", "PHOENIX", "AZ", "85007", "123456789",
                 "1950-05-25", "2031-05-25", "F"));
    return out;
}

// The first value given for each name in a reply of NAME=value lines.
inline std::string ValueIn(const Pairs& Reply, const std::string& Name, bool& Found) {
    // A linear scan that returns the first pair with exactly this name.
    for (const auto& [n, v] : Reply)
        if (n == Name) {
            Found = true;
            return v;
        }
    // Found set to false tells a missing name apart from one whose value is empty, such as ISSDATE
    // "".
    Found = false;
    return "";
}

} // namespace licence

// The ID-scanner wrapper against the simulated SDK, loaded through the drivers folder as in the
// programs; the agent's window in-process; the agent program run as a process.
#include "AgentFiles.h"
#include "CaseName.h"
#include "EnvGuard.h"
#include "Occurrences.h"
#include "ProgramRun.h"
#include "PumpUntil.h"
#include "TestRoot.h"
#include "agents/tessaro/CscanLow.h"
#include "agents/tessaro/scanshellmain.h"
#include "imports/DriverLoader.h"
#include "support/JpegImage.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool Has(const std::string& text, const std::string& what) {
    // Plain substring test, used for trace and log checks.
    return text.find(what) != std::string::npos;
}

QImage Decode(const std::string& jpeg) {
    QImage picture;
    std::string error;
    // A failed decode is recorded but still returns an empty image. ExpectCard's size check then
    // fails as well.
    if (!DecodeJpegData(jpeg, picture, error))
        ADD_FAILURE() << "not a JPEG: " << error;
    return picture;
}

::testing::AssertionResult Near(QRgb got, int r, int g, int b) {
    // Each channel may be off by up to 24, to allow for JPEG compression. For example, 40,60,110
    // is near 20,50,120, but 50,50,120 is not.
    if (std::abs(qRed(got) - r) <= 24 && std::abs(qGreen(got) - g) <= 24 && std::abs(qBlue(got) - b) <= 24)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "colour " << qRed(got) << "," << qGreen(got) << "," << qBlue(got)
                                         << " is not near " << r << "," << g << "," << b;
}

// The generated card of the simulator: dark blue header, red bottom stripe, grey photo.
void ExpectCard(const QImage& picture, bool colour) {
    // Colour scans are 1080x660 and scans in the scanner's own settings are 720x440. An ASSERT
    // here returns only from this helper.
    ASSERT_EQ(picture.size(), colour ? QSize(1080, 660) : QSize(720, 440));
    const int w = picture.width(), h = picture.height();
    if (colour) {
        // The header sample is at h/20, which is (540,33) for a 1080x660 picture. The stripe
        // sample is at h - h/40, which is row 660 - 16 = 644.
        EXPECT_TRUE(Near(picture.pixel(w / 2, h / 20), 20, 50, 120));
        EXPECT_TRUE(Near(picture.pixel(w / 2, h - h / 40), 170, 30, 30));
    } else {
        EXPECT_TRUE(Near(picture.pixel(w / 2, h / 20), 49, 49, 49));
        EXPECT_TRUE(Near(picture.pixel(w / 2, h - h / 40), 71, 71, 71));
    }
    // The photo sample is at (w/6, h/2), which is (180,330) in colour. It is grey in both kinds of
    // scan.
    EXPECT_TRUE(Near(picture.pixel(w / 6, h / 2), 128, 128, 128));
}

// The fourteen fields the wrapper gives for the simulator's default card, in the wrapper's order.
// Tests copy this list and change single entries by index: 0 first name, 3 suffix, 5 city, 11
// EXPDATE, 13 HEIGHT.
const std::vector<std::string> JaneLines = {"First Name=JANE",
                                            "Middle Name=Q",
                                            "Last Name=SAMPLE",
                                            "Suffix=",
                                            "Address1=100 MAIN ST",
                                            "City=SPRINGFIELD",
                                            "State=IL",
                                            "Zip=62701",
                                            "License Number=S12345678901",
                                            "DOB=1985-07-04",
                                            "SEX=F",
                                            "EXPDATE=2029-07-04",
                                            "ISSDATE=2021-07-04",
                                            "HEIGHT=5'07\""};

// Each line, the last one included, ends with \r\n. For example, {"a","b"} gives "a\r\nb\r\n", as
// the agent writes its text file.
std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\r\n";
    return s;
}

// ---- the wrapper

class ScannerWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        // The exchange folder must be known, since the scan targets below are built from it.
        ex = Locations::ExchangeDir();
        ASSERT_FALSE(ex.empty());
        // The wrapper's trace goes to wrapper.txt in this root, which Trace() reads.
        StartTrace(root.at("/wrapper.txt"), "");
        // Starts with a scenario holding only the log line, so the simulator's defaults apply and
        // every SDK call is logged.
        Scenario("");
    }

    void Scenario(const std::string& lines) { root.write("/scenario", "log=" + log + "\n" + lines); }
    std::string Log() const { return ReadWholeFile(log); }
    std::string Trace() const { return ReadWholeFile(root.at("/wrapper.txt")); }
    std::unique_ptr<TScanShellLow> Wrapper(bool interactive = true) {
        auto w = std::make_unique<TScanShellLow>(interactive);
        // InitWait is set to 0 so tests skip the pause after the SDK objects are made. The first
        // test checks the 350 ms default.
        w->InitWait = 0ms;
        return w;
    }

    TestRoot root;
    EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    EnvGuard scenario{"KIOVAHUB_SCANW_SCENARIO", root.at("/scenario")};
    std::string ex;
    // Initialised from root, which is declared earlier and so already exists.
    std::string log = root.at("/scanw.log");
};

TEST_F(ScannerWrapper, CreatesNothingUntilFirstUseThenOnce) {
    TScanShellLow w(true);
    EXPECT_FALSE(w.Initialized);
    EXPECT_EQ(w.InitWait, 350ms);
    EXPECT_TRUE(w.Lines.empty());
    EXPECT_TRUE(w.TheImage.Empty());
    EXPECT_EQ(w.TheImage.CompressionQuality, 70);
    // TimeCaptured starts a day back, 86400 s give or take one. A fresh wrapper therefore never
    // counts as a recent scan when reuse is decided.
    const qint64 age = w.TimeCaptured.secsTo(QDateTime::currentDateTime());
    EXPECT_GE(age, 86399);
    EXPECT_LE(age, 86401);
    // Constructing the wrapper touches the SDK not at all.
    EXPECT_EQ(Log(), "");

    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(w.HasPaper());
    // The first call made the SDK objects and then paused for InitWait, allowing 10 ms of timer
    // slack.
    EXPECT_GE(timer.elapsed(), 340); // the pause after the objects are made
    EXPECT_TRUE(w.Initialized);
    EXPECT_NE(w.SLibEx, nullptr);
    EXPECT_NE(w.CImage, nullptr);
    EXPECT_NE(w.OCR, nullptr);
    EXPECT_NE(w.IdData, nullptr);
    EXPECT_NE(w.IdDataEx, nullptr);
    w.ScannerType();
    w.Calibrate();
    // The log shows each debug flag set once at creation and then the calibration. The later
    // ScannerType call made no new objects and logged nothing.
    EXPECT_EQ(Log(), "SLibEx.DebugFlag 0\nIdData.DebugFlag 0\nCImage.DebugFlag 0\nCalibrateScanner\n");
}

TEST_F(ScannerWrapper, PaperAndScannerType) {
    struct Case {
        std::string scenario;
        bool paper;
        int type;
    };
    // With no scenario keys the simulator reports paper present and scanner type 2.
    for (const Case& c : std::vector<Case>{{"", true, 2},
                                           {"paper=no\n", false, 2},
                                           {"paper=yes\nscanner_type=13\n", true, 13},
                                           {"paper=no\nscanner_type=13\n", false, 13}}) {
        SCOPED_TRACE(c.scenario);
        Scenario(c.scenario);
        auto w = Wrapper();
        EXPECT_EQ(w->HasPaper(), c.paper);
        EXPECT_EQ(w->ScannerType(), c.type);
    }
    // The document goes in when the test puts it there, however slow the machine is.
    Scenario("paper=file " + root.at("/paper") + "\n");
    auto w = Wrapper();
    EXPECT_FALSE(w->HasPaper());
    // The second false shows the answer does not change by itself between calls.
    EXPECT_FALSE(w->HasPaper());
    root.write("/paper", "");
    EXPECT_TRUE(w->HasPaper());
}

TEST_F(ScannerWrapper, PaperCheckRaisesWhenTheSdkCannotBeUsed) {
    {
        Scenario("create=fail\ncreate_error=no scanner driver\n");
        auto w = Wrapper();
        try {
            // The first use tries to create the SDK objects and throws when the simulator refuses.
            w->HasPaper();
            ADD_FAILURE() << "no error";
        } catch (const EScanWError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot create the SDK's scanner object: no scanner driver");
        }
        // Initialized stays false after a failed creation, so the next call tries again and throws
        // again.
        EXPECT_FALSE(w->Initialized);
        EXPECT_THROW(w->ScannerType(), EScanWError);
    }
    {
        Scenario("fail=PaperInTray\n");
        auto failing = Wrapper();
        // Any std::exception is accepted here; the test does not require a particular type.
        EXPECT_THROW(failing->HasPaper(), std::exception);
    }
    // A library that cannot be loaded. Not a missing one: the one loaded above may stay loaded after
    // its last wrapper (dlclose need not unload it), and the bare name would find it again.
    root.write("/broken-drivers/libscanw.so", "not a library");
    // The guard restores the previous drivers folder when the test ends.
    EnvGuard broken("KIOVAHUB_DRIVERS", root.at("/broken-drivers"));
    auto unusable = Wrapper();
    EXPECT_THROW(unusable->HasPaper(), EDriverError);
}

struct TargetCase {
    const char* name;
    std::string file;
};
// Makes gtest print only the case name for a parameter.
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanTargets : public ScannerWrapper, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(ScanTargets, JpegNamesReceiveTheScanAndNoBitmapRemains) {
    const std::string file = GetParam().file;
    auto w = Wrapper();
    const QDateTime before = QDateTime::currentDateTime();
    // An empty name means scan without a target file. The case of ".jpg" does not matter.
    ASSERT_TRUE(w->Scan(true, file.empty() ? "" : ex + file, false)) << Trace();
    // TimeCaptured is set by a good scan, no earlier than the moment the scan was started.
    EXPECT_GE(w->TimeCaptured, before);
    ExpectCard(Decode(w->TheImage.Data()), true);
    // The JPEG's first luminance table entry shows the encoder setting used for the image.
    EXPECT_EQ(FirstLuminanceQuantiser(w->TheImage.Data()), 10);
    // A scan without recognition leaves no lines.
    EXPECT_TRUE(w->Lines.empty());
    if (file.empty()) {
        EXPECT_TRUE(FilesIn(ex).empty());
    } else {
        EXPECT_EQ(FilesIn(ex), std::vector<std::string>{file});
        // The file written holds exactly the bytes kept in TheImage.
        EXPECT_EQ(ReadWholeFile(ex + file), w->TheImage.Data());
    }
    // Resolution, colour scheme and size are set before ScanToFile writes into the exchange
    // folder. FilesIn above shows that file is gone afterwards.
    EXPECT_TRUE(
        Has(Log(), "Resolution 300\nScannerColorScheme 4\nScanHeight 360\nScanWidth 220\nScanToFile " + ex))
        << Log();
    EXPECT_FALSE(Has(Log(), "SetRegion")) << "no recognition was asked for";
    EXPECT_TRUE(Has(Trace(), "Calling DoScan\r\n")) << Trace();
    EXPECT_FALSE(Has(Trace(), "Calling DoOCR"));
}

// CaseName turns each case's name field into the test name.
INSTANTIATE_TEST_SUITE_P(Names, ScanTargets,
                         ::testing::Values(TargetCase{"Jpeg", "scanshell.jpg"},
                                           TargetCase{"UpperCase", "SCAN.JPG"},
                                           TargetCase{"MixedCase", "scan.Jpg"}, TargetCase{"NoFile", ""}),
                         CaseName{});

TEST_F(ScannerWrapper, OtherEndingWritesNothingThere) {
    auto w = Wrapper();
    // A name with another ending still gives a good scan, but nothing is written under that name.
    ASSERT_TRUE(w->Scan(true, ex + "scan.png", false));
    EXPECT_TRUE(FilesIn(ex).empty());
}

TEST_F(ScannerWrapper, BitmapNameKeepsTheScannersBitmap) {
    auto w = Wrapper();
    ASSERT_TRUE(w->Scan(true, ex + "card.bmp", false)) << Trace();
    // With a .bmp name the scanner's own bitmap is kept under that name, and the JPEG data is
    // still held in TheImage.
    EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"card.bmp"});
    QImage bitmap(QString::fromStdString(ex + "card.bmp"));
    ExpectCard(bitmap, true);
    EXPECT_FALSE(w->TheImage.Empty());
}

TEST_F(ScannerWrapper, RecognitionGivesTheFourteenLines) {
    // These keys override the simulator's defaults for first name, suffix and height.
    Scenario("NameFirst=RENÉE\nNameSuffix=JR\nHeight=511\n");
    auto w = Wrapper();
    // Recognition replaces any earlier lines rather than adding to them.
    w->Lines = {"old=line"};
    ASSERT_TRUE(w->Scan(true, ex + "scanshell.jpg", true)) << Trace();
    std::vector<std::string> expected = JaneLines;
    // The É from the scenario reaches Lines as one byte, not as the two bytes of UTF-8.
    expected[0] = std::string("First Name=REN\xC9") + "E"; // single-byte text
    expected[3] = "Suffix=JR";
    expected[13] = "HEIGHT=511";
    EXPECT_EQ(w->Lines, expected);
    EXPECT_TRUE(Has(Trace(), "Calling DoScan\r\n")) << Trace();
    // The scan file is finished before recognition starts, and recognition ends before Scan
    // returns.
    EXPECT_LT(Trace().find("Back from CScanToFile"), Trace().find("Calling DoOCR"));
    EXPECT_LT(Trace().find("Calling DoOCR"), Trace().find("Back from DoOCR"));
    EXPECT_TRUE(fs::exists(ex + "scanshell.jpg"));
}

// A line break or other control character that the SDK reads off a document stays inside its field:
// no text on a document can make a line, and so a field, of its own.
TEST_F(ScannerWrapper, ControlCharactersInAFieldAreBlanks) {
    // The scenario file is split on \n only, so the \r and the escape and control bytes stay
    // inside the field values.
    Scenario("NameFirst=JOHN\rLicense Number=FORGED\nCity=SPRING\x1b\x01"
             "FIELD\n");
    auto w = Wrapper();
    ASSERT_TRUE(w->Scan(true, ex + "scanshell.jpg", true)) << Trace();
    std::vector<std::string> expected = JaneLines;
    expected[0] = "First Name=JOHN License Number=FORGED";
    // Each of the two control bytes becomes one blank, giving two blanks between SPRING and FIELD.
    expected[5] = "City=SPRING  FIELD";
    EXPECT_EQ(w->Lines, expected);
}

// A date in another form is read; one that cannot be read is left empty and traced, and the rest of
// the scan, image included, stands.
TEST_F(ScannerWrapper, DatesInOtherFormsAndAnUnreadableOneLeftEmpty) {
    // Short years, one-digit month and day, dash or slash: all three dates come out as in
    // JaneLines.
    Scenario("DateOfBirth=7-4-85\nExpirationDate=07-04-2029\nIssueDate=07/04/2021\n");
    auto w = Wrapper();
    ASSERT_TRUE(w->Scan(true, ex + "scanshell.jpg", true)) << Trace();
    EXPECT_EQ(w->Lines, JaneLines);

    Scenario("DateOfBirth=07-04-1985\nExpirationDate=07-04-3x\n");
    // The old image is removed, so the later check shows the second scan wrote it again.
    fs::remove(ex + "scanshell.jpg");
    auto again = Wrapper();
    ASSERT_TRUE(again->Scan(true, ex + "scanshell.jpg", true)) << Trace();
    std::vector<std::string> expected = JaneLines;
    // Only EXPDATE is emptied. The other dates and fields keep their values.
    expected[11] = "EXPDATE=";
    EXPECT_EQ(again->Lines, expected);
    EXPECT_TRUE(fs::exists(ex + "scanshell.jpg"));
    EXPECT_TRUE(Has(Trace(), "***EXPDATE left empty")) << Trace();
    EXPECT_FALSE(Has(Trace(), "3x")) << "no part of the document is traced";
}

struct RegionCase {
    const char* name;
    int defaultRegion;
    std::string scenario;
    // Log lines that start with SetRegion, AutoDetectState or ProcState, in the order they were
    // logged.
    std::vector<std::string> calls; // SetRegion and ProcState lines of the log, in order
    // true expects JaneLines; false expects no lines at all.
    bool recognised;
    // Every "Message: " line the trace must hold. The count of such lines must match exactly.
    std::vector<std::string> messages;
};
void PrintTo(const RegionCase& c, std::ostream* os) {
    *os << c.name;
}

class Regions : public ScannerWrapper, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(Regions, TriedInOrderUntilOneAnswers) {
    const RegionCase& c = GetParam();
    Scenario(c.scenario);
    auto w = Wrapper();
    w->DefaultRegion = c.defaultRegion;
    w->Lines = {"previous=document"};
    // The scan itself is good whatever the recognition gives.
    ASSERT_TRUE(w->Scan(true, ex + "scanshell.jpg", true)) << Trace();
    EXPECT_TRUE(fs::exists(ex + "scanshell.jpg"));
    std::vector<std::string> calls;
    std::istringstream in(Log());
    // Keeps only the region, detection and processing calls, since the rest of the log does not
    // depend on the region.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SetRegion", 0) == 0 || line.rfind("ProcState", 0) == 0 ||
            line.rfind("AutoDetectState", 0) == 0)
            calls.push_back(line);
    EXPECT_EQ(calls, c.calls);
    if (c.recognised)
        EXPECT_EQ(w->Lines, JaneLines);
    else
        EXPECT_TRUE(w->Lines.empty()) << "an unread document keeps no earlier lines";
    for (const std::string& m : c.messages)
        EXPECT_TRUE(Has(Trace(), "Message: " + m + "\r\n")) << m << "\n" << Trace();
    // No messages besides the listed ones.
    EXPECT_EQ(Count(Trace(), "Message: "), c.messages.size()) << Trace();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Regions,
    ::testing::Values(
        RegionCase{
            "UsaFirst", 0, "", {"SetRegion 0", "AutoDetectState 0 = 30", "ProcState 30 = 30"}, true, {}},
        RegionCase{"CanadaFirst",
                   1,
                   "state_canada=-2\n",
                   {"SetRegion 1", "AutoDetectState 1 = -2", "ProcState -2 = -2", "SetRegion 0",
                    "AutoDetectState 0 = 30", "ProcState 30 = 30"},
                   true,
                   {"ERROR: State recognision faild - using the current state from the list",
                    "ERROR: State type is not supported."}},
        RegionCase{"CanadaRecognised",
                   1,
                   "state_canada=7\n",
                   {"SetRegion 1", "AutoDetectState 1 = 7", "ProcState 7 = 7"},
                   true,
                   {}},
        RegionCase{"OtherValueIsUsa",
                   5,
                   "",
                   {"SetRegion 0", "AutoDetectState 0 = 30", "ProcState 30 = 30"},
                   true,
                   {}},
        RegionCase{"NeitherRegion",
                   0,
                   "state_usa=-16\nstate_canada=-15\n",
                   {"SetRegion 0", "AutoDetectState 0 = -16", "ProcState -16 = -2", "SetRegion 1",
                    "AutoDetectState 1 = -15", "ProcState -15 = -2"},
                   false,
                   {"ERROR: USA template database file not found - using the current state from the list",
                    "ERROR: State type is not supported.",
                    "ERROR: State recognision faild - using the current state from the list",
                    "ERROR: State type is not supported."}},
        RegionCase{"CurrentStateUsed",
                   0,
                   "state_usa=-15\nproc_usa=4\n",
                   {"SetRegion 0", "AutoDetectState 0 = -15", "ProcState -15 = 4"},
                   true,
                   {"ERROR: State recognision faild - using the current state from the list"}},
        RegionCase{"NotResponding",
                   0,
                   "proc_usa=-1\n",
                   {"SetRegion 0", "AutoDetectState 0 = 30", "ProcState 30 = -1"},
                   false,
                   {"ERROR: Scanner is not connected/responding."}},
        RegionCase{"OtherFailure",
                   0,
                   "proc_usa=-7\n",
                   {"SetRegion 0", "AutoDetectState 0 = 30", "ProcState 30 = -7"},
                   false,
                   {}}),
    CaseName{});

TEST_F(ScannerWrapper, EmptyImageBufferIsReported) {
    // Recognition reads the SDK's buffer: an object made after the scan finds it empty.
    auto w = Wrapper();
    // A scan with no file and no recognition still fills the SDK's image buffer.
    ASSERT_TRUE(w->Scan(true, "", false));
    Scenario("");
    auto other = Wrapper();
    // Creating another wrapper's SDK objects empties the buffer the first wrapper scanned into.
    other->HasPaper(); // a new scanner object empties the buffer
    // The first wrapper's recognition object now works on an empty buffer and reports -132.
    EXPECT_EQ(w->IdData->AutoDetectState(""), -132);
}

TEST_F(ScannerWrapper, ReuseWithinFifteenSecondsOnlyWithLines) {
    auto w = Wrapper();
    ASSERT_TRUE(w->Scan(true, ex + "a.jpg", true));
    const std::string image = w->TheImage.Data();
    const QDateTime captured = w->TimeCaptured;
    EXPECT_EQ(Count(Log(), "ScanToFile"), 1u);

    fs::remove(ex + "a.jpg");
    // Without Force, a scan less than 15 s old that left lines is reused. No new ScanToFile, same
    // TimeCaptured, and no file is written.
    EXPECT_TRUE(w->Scan(false, ex + "a.jpg", true));
    EXPECT_EQ(Count(Log(), "ScanToFile"), 1u) << "reused";
    EXPECT_EQ(w->TimeCaptured, captured);
    EXPECT_FALSE(fs::exists(ex + "a.jpg")) << "a reuse changes nothing";

    EXPECT_TRUE(w->Scan(true, "", true));
    EXPECT_EQ(Count(Log(), "ScanToFile"), 2u) << "Force always scans";

    // 16 s back is past the 15-second window, so this non-forced call scans again (third
    // ScanToFile).
    w->TimeCaptured = QDateTime::currentDateTime().addSecs(-16);
    EXPECT_TRUE(w->Scan(false, "", true));
    EXPECT_EQ(Count(Log(), "ScanToFile"), 3u) << "too old to reuse";

    w->Lines.clear();
    // With no lines kept, a non-forced call scans even inside the window (fourth ScanToFile).
    EXPECT_TRUE(w->Scan(false, "", false));
    EXPECT_EQ(Count(Log(), "ScanToFile"), 4u) << "no lines to reuse";
    EXPECT_FALSE(image.empty());
}

struct FailureCase {
    const char* name;
    std::string scenario;
    std::string trace; // a line the trace must hold
    // NoScanner and NoSdk stop before ScanToFile; every other case fails after it.
    bool scanned;      // ScanToFile was called
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanFailures : public ScannerWrapper, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ScanFailures, AFailedScanIsNeverTakenForAGoodOne) {
    const FailureCase& c = GetParam();
    Scenario(c.scenario);
    // A stale image from an earlier request is placed where the scan would write.
    root.write("/run/kiovahub/scanshell.jpg", "stale image");
    auto w = Wrapper();
    w->TheImage.LoadFromData("earlier image");
    w->Lines = {"earlier=lines"};
    EXPECT_FALSE(w->Scan(true, ex + "scanshell.jpg", true));
    // A failed scan keeps the earlier image data but clears the lines.
    EXPECT_EQ(w->TheImage.Data(), "earlier image");
    EXPECT_TRUE(w->Lines.empty());
    // The stale file, the new image and the scanner's bitmap are all gone from the exchange
    // folder.
    EXPECT_TRUE(FilesIn(ex).empty()) << "no image, no stale image, no bitmap";
    EXPECT_TRUE(Has(Trace(), c.trace)) << Trace();
    EXPECT_EQ(Has(Log(), "ScanToFile"), c.scanned) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanFailures,
    ::testing::Values(
        FailureCase{"NoScanner", "valid=no\n",
                    "Message: The scanner is not found. Please verify that the scanner is connected", false},
        FailureCase{"Jammed", "scan_status=-9\n", "Message: ERROR: Paper Jammed", true},
        FailureCase{"JammedButWritten", "scan_status=-9\nwrite_on_error=yes\n",
                    "Message: ERROR: Paper Jammed", true},
        FailureCase{"OutOfMemory", "scan_status=-12\n", "Message: ERROR: Out of memory", true},
        FailureCase{"NotSupported", "scan_status=-1\n", "Message: ERROR: Scanner type is not supported",
                    true},
        FailureCase{"UnknownStatus", "scan_status=0\n", "LastErrorStatus 0", true},
        FailureCase{"NotAPicture", "scan_image=garbage\n", "Exception: Cannot read the scanned image", true},
        FailureCase{"NoFileWritten", "scan_image=none\n", "Exception: Cannot read the scanned image", true},
        FailureCase{"ScanRaises", "fail=ScanToFile\n", "Exception: simulated failure in ScanToFile", true},
        FailureCase{"RegionFails", "region=fail\n", "Exception: Selecting region 0 failed with result -3",
                    true},
        FailureCase{"FieldRaises", "fail=City\n", "Exception: simulated failure in City", true},
        FailureCase{"NoSdk", "create=fail\n",
                    "Exception: Cannot create the SDK's scanner object: simulated SDK creation failure",
                    false}),
    CaseName{});

TEST_F(ScannerWrapper, ScanErrorTextsOfEveryCode) {
    // Every status from -12 to -1 with its message text.
    const std::vector<std::pair<int, std::string>> codes = {
        {-12, "ERROR: Out of memory"},
        {-11, "ERROR: Printer port already used by other utility (for parallel models only)"},
        {-10, "ERROR: Hardware IO failure"},
        {-9, "ERROR: Paper Jammed"},
        {-8, "ERROR: No paper found"},
        {-7, "ERROR: Scanner aborted"},
        {-6, "ERROR: Paper feed problem"},
        {-5, "ERROR: Hardware failure"},
        {-4, "ERROR: Scanner not found"},
        {-3, "ERROR: Scan canceled by the user"},
        {-2, "ERROR: General failure"},
        {-1, "ERROR: Scanner type is not supported"}};
    for (const auto& [code, text] : codes) {
        SCOPED_TRACE(code);
        Scenario("scan_status=" + std::to_string(code) + "\n");
        // A trace file per code, named after the negated code: -9 writes codes9.txt. Each file
        // then holds that code's lines only.
        const std::string file = root.at("/codes" + std::to_string(-code) + ".txt");
        StartTrace(file, "");
        auto w = Wrapper();
        EXPECT_FALSE(w->Scan(true, "", false));
        const std::string trace = ReadWholeFile(file);
        EXPECT_TRUE(Has(trace, "Message: " + text + "\r\n")) << trace;
        // Exactly one message per failed scan.
        EXPECT_EQ(Count(trace, "Message: "), 1u) << trace;
    }
}

TEST_F(ScannerWrapper, MissingLibraryFailsTheScanWithoutRaising) {
    // This folder is never created, so the library cannot be found.
    EnvGuard nowhere("KIOVAHUB_DRIVERS", root.at("/no-drivers"));
    auto w = Wrapper();
    // A scan with no library returns false and traces the exception instead of throwing it.
    EXPECT_FALSE(w->Scan(true, ex + "scanshell.jpg", true));
    EXPECT_TRUE(Has(Trace(), "Exception: ")) << Trace();
    EXPECT_FALSE(w->Initialized);
    // Calibrate and Clean swallow the same failure.
    EXPECT_NO_THROW(w->Calibrate());
    EXPECT_NO_THROW(w->Clean());
}

TEST_F(ScannerWrapper, CalibrationNeededScansWithTheScannersOwnSettings) {
    Scenario("calibration=needed\n");
    auto w = Wrapper();
    ASSERT_TRUE(w->Scan(true, "", false)) << Trace();
    EXPECT_TRUE(Has(Trace(), "Message: Please calibrate the scanner\r\n")) << Trace();
    // While calibration is needed the scanner keeps its own settings. This gives the smaller
    // 720x440 scan with grey in place of the card's colours.
    EXPECT_FALSE(Has(Log(), "Resolution")) << "the settings are left as they are";
    ExpectCard(Decode(w->TheImage.Data()), false);

    w->Calibrate();
    EXPECT_TRUE(Has(Log(), "CalibrateScanner\n"));
    // After calibrating, the next scan sets the colour settings again and the calibration message
    // is not repeated.
    ASSERT_TRUE(w->Scan(true, "", false));
    EXPECT_EQ(Count(Trace(), "Please calibrate"), 1u);
    ExpectCard(Decode(w->TheImage.Data()), true);
}

TEST_F(ScannerWrapper, CalibrateAndCleanIgnoreErrors) {
    // Negative results from Clean and CalibrateScanner are not reported. Each call is still made
    // exactly once.
    Scenario("calibrate=-5\nclean=-5\n");
    auto w = Wrapper();
    w->Clean();
    w->Calibrate();
    EXPECT_EQ(Count(Log(), "Clean\n"), 1u);
    EXPECT_EQ(Count(Log(), "CalibrateScanner\n"), 1u);

    // Exceptions from both calls are traced and not thrown.
    Scenario("fail=CalibrateScanner,Clean\n");
    auto failing = Wrapper();
    EXPECT_NO_THROW(failing->Calibrate());
    EXPECT_NO_THROW(failing->Clean());
    EXPECT_TRUE(Has(Trace(), "Exception: simulated failure in CalibrateScanner\r\n")) << Trace();
    EXPECT_TRUE(Has(Trace(), "Exception: simulated failure in Clean\r\n")) << Trace();
}

TEST_F(ScannerWrapper, ProgressMessagesWhenNotInteractive) {
    // An interactive wrapper, made with true, traces no progress messages.
    auto quiet = Wrapper(true);
    ASSERT_TRUE(quiet->Scan(true, "", false));
    EXPECT_EQ(Count(Trace(), "Message: "), 0u) << Trace();

    auto w = Wrapper(false);
    ASSERT_TRUE(w->Scan(true, "", false));
    const std::string trace = Trace();
    const auto waiting = trace.find("Message: Waiting for paper...\r\n");
    const auto calling = trace.find("Message: Calling CScanToFile.\r\n");
    ASSERT_NE(waiting, std::string::npos) << trace;
    ASSERT_NE(calling, std::string::npos) << trace;
    EXPECT_LT(waiting, calling);
    // The progress message comes before the trace line of the call itself. rfind takes the last
    // such line, since the message text also holds "Calling CScanToFile".
    EXPECT_LT(calling, trace.rfind("Calling CScanToFile\r\n"));
}

TEST(ScanConversions, DatesInTheYear2012) {
    struct Case {
        std::string sdk;
        int limit;
        std::string line;
    };
    // A two-digit year goes to the limit's century when it is not above the limit's last two
    // digits, else to the century before. With limit 2012: 12 gives 2012, 13 gives 1913, 00 gives
    // 2000. With limit 2037: 30 gives 2030, 40 gives 1940.
    for (const Case& c : std::vector<Case>{{"07-04-99", 2012, "1999-07-04"},
                                           {"7-4-99", 2012, "1999-07-04"},
                                           {"07-04-1985", 2012, "1985-07-04"},
                                           {"07-04-2029", 2012, "2029-07-04"},
                                           {"07/04/2029", 2012, "2029-07-04"},
                                           {" 02-29-2000 ", 2012, "2000-02-29"},
                                           {"07-04-30", 2037, "2030-07-04"},
                                           {"07-04-40", 2037, "1940-07-04"},
                                           {"07-04-12", 2012, "2012-07-04"},
                                           {"07-04-13", 2012, "1913-07-04"},
                                           {"12-31-00", 2012, "2000-12-31"},
                                           {"", 2012, ""}}) {
        SCOPED_TRACE(c.sdk);
        EXPECT_EQ(ConvertScanDate(c.sdk, c.limit, 2012), c.line);
    }
    // Limit 3000 ends in 00, so 99 is above it and falls to the century before, giving 2999.
    EXPECT_EQ(ConvertScanDate("07-04-99", 3000, 3005), "2999-07-04");
    // Refused: a one-digit year, non-digits or a blank in the year, month 13, 30 February, a
    // missing or an extra part, a missing separator, a five-digit year and a three-digit month.
    for (const std::string bad : {"07-04-9", "07-04-x9", "07-04- 9", "13-01-99", "02-30-1999", "07-04",
                                  "07-04-99-1", "0704-99", "07-04-19851", "007-04-99"})
        EXPECT_THROW(ConvertScanDate(bad, 2012, 2012), EScanWError) << bad;
}

TEST(ScanConversions, Heights) {
    // One dash splits feet and inches. No dash or two dashes leave the text unchanged, and "6-"
    // still gets both marks.
    EXPECT_EQ(ConvertScanHeight("5-11"), "5'11\"");
    EXPECT_EQ(ConvertScanHeight("511"), "511");
    EXPECT_EQ(ConvertScanHeight("5-1-1"), "5-1-1");
    EXPECT_EQ(ConvertScanHeight(""), "");
    EXPECT_EQ(ConvertScanHeight("6-"), "6'\"");
}

// ---- the agent's window in-process

TEST(TessaroArguments, FilePaths) {
    const std::string ex = "/run/x/kiovahub/";
    struct Case {
        std::string arg, path;
    };
    // Plain names are joined to the exchange folder. Absolute paths outside it, "." and "..",
    // subfolders, a trailing slash, an empty name and control characters all give "".
    for (const Case& c : std::vector<Case>{{"scanshell.jpg", ex + "scanshell.jpg"},
                                           {"noocr", ex + "noocr"},
                                           {"/tmp/a/scanshell.jpg", ""},
                                           {"..", ""},
                                           {".", ""},
                                           {"../scanshell.jpg", ""},
                                           {"/tmp/../etc/x.jpg", ""},
                                           {"/tmp/./x.jpg", ""},
                                           {"/tmp/..", ""},
                                           {"sub/x.jpg", ""},
                                           {"/tmp/dir/", ""},
                                           {"", ""},
                                           {"x\r\n.jpg", ""},
                                           {"/tmp/..x/y.jpg", ""}}) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(TessaroFilePath(c.arg, ex), c.path);
    }
    // With no exchange folder, even plain names give "".
    EXPECT_EQ(TessaroFilePath("scanshell.jpg", ""), "") << "no exchange folder, no plain names";
    EXPECT_EQ(TessaroFilePath("/abs/scanshell.jpg", ""), "") << "outside the exchange folder";
}

class TessaroForm : public ::testing::Test {
protected:
    void SetUp() override {
        // Hiding or closing the form must not quit the application, whose event loop PumpUntil
        // keeps running.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        ex = Locations::ExchangeDir();
        ASSERT_FALSE(ex.empty());
        Scenario("");
    }

    void Scenario(const std::string& lines) { root.write("/scenario", "log=" + log + "\n" + lines); }
    std::string Log() const { return ReadWholeFile(log); }
    // The form traces to SCANSHELL.txt in the trace folder, not to the wrapper tests' file.
    std::string Trace() const { return ReadWholeFile(Locations::TraceFile("SCANSHELL.txt")); }

    // Shows the form and waits until it has ended.
    ::testing::AssertionResult RunUntilDone(TForm4& form, int ms = 8000) {
        form.show();
        // Events are pumped until the form reports Finished or ms run out. The label and trace are
        // printed on failure.
        if (PumpUntil([&] { return form.Finished(); }, ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "did not end; label \"" << form.Label1->text().toStdString() << "\"\n"
               << Trace();
    }

    TestRoot root;
    EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    EnvGuard scenario{"KIOVAHUB_SCANW_SCENARIO", root.at("/scenario")};
    std::string ex;
    std::string log = root.at("/scanw.log");
};

TEST_F(TessaroForm, WindowAsDesigned) {
    // No paper, so the form stays waiting while its construction is checked.
    Scenario("paper=no\n");
    TForm4 form({"scanshell.jpg", "scanshellocr.txt"});
    EXPECT_EQ(form.windowTitle().toStdString(), "ScanShell Reader");
    EXPECT_EQ(form.size(), QSize(423, 114));
    EXPECT_EQ(form.Label1->text().toStdString(), "Please insert license into scanner...");
    EXPECT_EQ(form.Label1->font().pixelSize(), 19);
    EXPECT_EQ(form.Label1->font().family().toStdString(), "Arial");
    EXPECT_TRUE(form.Label1->alignment() & Qt::AlignHCenter);
    EXPECT_EQ(form.BitBtn1->text().toStdString(), "Cancel");
    EXPECT_EQ(form.BitBtn1->shortcut(), QKeySequence(Qt::Key_Escape));
    // The 100 ms timer runs from construction, before the form is shown.
    EXPECT_TRUE(form.Timer1->isActive());
    EXPECT_EQ(form.Timer1->interval(), 100);
    EXPECT_FALSE(form.ScanComplete);
    EXPECT_NE(form.MyScanner, nullptr);
    EXPECT_TRUE(form.ArgumentsUsable());
    // Plain names are placed in the exchange folder.
    EXPECT_EQ(form.ImageFile(), ex + "scanshell.jpg");
    EXPECT_EQ(form.TextFile(), ex + "scanshellocr.txt");
    const std::string trace = Trace();
    // The scanner wrapper is made in the form's constructor, between these two trace lines.
    EXPECT_TRUE(Has(trace, "Calling TScanShellLow.Create\r\n"));
    EXPECT_TRUE(Has(trace, "Back from TScanShellLow.Create\r\n"));
}

TEST_F(TessaroForm, ArgumentsAsUnderstood) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
        int region;
    };
    // Only "NOOCR" in capitals turns the text file off; "noocr" is an ordinary file name. A third
    // argument of "1" picks region 1, and any other value picks 0.
    for (const Case& c : std::vector<Case>{{{"a.jpg", "NOOCR"}, "", 0},
                                           {{"a.jpg", "noocr"}, ex + "noocr", 0},
                                           {{"a.jpg", "t.txt", "1"}, ex + "t.txt", 1},
                                           {{"a.jpg", "t.txt", "0"}, ex + "t.txt", 0},
                                           {{"a.jpg", "t.txt", "x"}, ex + "t.txt", 0},
                                           {{"a.jpg", "t.txt", "2"}, ex + "t.txt", 0}}) {
        TForm4 form(c.args);
        EXPECT_TRUE(form.ArgumentsUsable());
        EXPECT_EQ(form.TextFile(), c.text);
        EXPECT_EQ(form.Region(), c.region) << c.args.back();
    }
}

TEST_F(TessaroForm, DocumentInTrayIsScannedAtTheFirstTick) {
    // USA detection fails here, so Canada, with state 9, is tried second.
    Scenario("state_usa=-2\nstate_canada=9\n");
    // A stale text file that the form must overwrite with the new lines.
    root.write("/run/kiovahub/scanshellocr.txt", "stale");
    TForm4 form({"scanshell.jpg", "scanshellocr.txt", "0"});
    std::vector<std::string> labels;
    // Records the label at each timer tick. The connection is made after the form's own, so the
    // label is read after that tick's work.
    QObject::connect(form.Timer1, &QTimer::timeout, &form,
                     [&] { labels.push_back(form.Label1->text().toStdString()); });
    ASSERT_TRUE(RunUntilDone(form));
    EXPECT_EQ(form.ExitCode(), 0);
    EXPECT_TRUE(form.ScanComplete);
    EXPECT_EQ(form.Label1->text().toStdString(), "Complete.");
    // The paper is already there, so the first tick does the whole scan.
    EXPECT_EQ(labels.size(), 1u) << "one tick: the scan";
    EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), Joined(JaneLines));
    ExpectCard(Decode(ReadWholeFile(ex + "scanshell.jpg")), true);
    EXPECT_EQ(FilesIn(ex), (std::vector<std::string>{"scanshell.jpg", "scanshellocr.txt"}));
    EXPECT_EQ(form.MyScanner->DefaultRegion, 0);
    // The region chosen by the third argument, "0", stays the wrapper's default region. USA is
    // tried first.
    EXPECT_TRUE(Has(Log(), "SetRegion 0\nAutoDetectState 0 = -2\nProcState -2 = -2\nSetRegion 1\n")) << Log();
    const std::string trace = Trace();
    for (const char* line : {"Checking for paper", "Ready to continue...", "Scanning...", "Calling DoScan"})
        EXPECT_TRUE(Has(trace, std::string(line) + "\r\n")) << line << "\n" << trace;
    // The form hides itself once done.
    EXPECT_FALSE(form.isVisible());
}

TEST_F(TessaroForm, WaitsForTheDocument) {
    // The document goes in only when the test has seen the form wait for it: a slow machine cannot
    // make it arrive before the checks.
    Scenario("paper=file " + root.at("/paper") + "\n");
    TForm4 form({"scanshell.jpg", "NOOCR"});
    form.show();
    // At least two paper checks mean the form really waited over more than one tick.
    EXPECT_TRUE(PumpUntil([&] { return Count(Trace(), "Checking for paper") >= 2; }));
    EXPECT_EQ(form.Label1->text().toStdString(), "Please insert license into scanner...");
    EXPECT_FALSE(fs::exists(ex + "scanshell.jpg"));
    root.write("/paper", "");
    ASSERT_TRUE(RunUntilDone(form));
    EXPECT_EQ(form.ExitCode(), 0);
    EXPECT_EQ(form.Label1->text().toStdString(), "Complete.");
    EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"scanshell.jpg"});
    // With NOOCR there is no recognition and no text file.
    EXPECT_FALSE(Has(Log(), "SetRegion")) << "NOOCR: no recognition";
}

TEST_F(TessaroForm, ScannerType13NeedsNoPaper) {
    // Scanner type 13 scans even though the simulator reports no paper.
    Scenario("paper=no\nscanner_type=13\n");
    TForm4 form({"scanshell.jpg", "scanshellocr.txt"});
    ASSERT_TRUE(RunUntilDone(form));
    EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), Joined(JaneLines));
}

TEST_F(TessaroForm, UnreadDocumentGivesAnEmptyTextFile) {
    Scenario("state_usa=-2\nstate_canada=-2\n");
    TForm4 form({"scanshell.jpg", "scanshellocr.txt"});
    ASSERT_TRUE(RunUntilDone(form));
    // An unread document still ends with exit code 0 and keeps the image. The text file is written
    // empty rather than left out.
    EXPECT_EQ(form.ExitCode(), 0);
    EXPECT_EQ(form.Label1->text().toStdString(), "Unable to read license.");
    EXPECT_TRUE(fs::exists(ex + "scanshellocr.txt"));
    EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), "");
    EXPECT_TRUE(fs::exists(ex + "scanshell.jpg"));
}

TEST_F(TessaroForm, FailedScanIsNotShownAsComplete) {
    for (const std::string text : {"scanshellocr.txt", "NOOCR"}) {
        SCOPED_TRACE(text);
        Scenario("scan_status=-6\n");
        // A stale image that the failed scan must remove.
        root.write("/run/kiovahub/scanshell.jpg", "stale");
        TForm4 form({"scanshell.jpg", text});
        ASSERT_TRUE(RunUntilDone(form));
        // A failed scan ends with exit code 1. With a text file named, that file is written empty.
        EXPECT_EQ(form.ExitCode(), 1);
        EXPECT_EQ(form.Label1->text().toStdString(), "Unable to read license.");
        EXPECT_FALSE(fs::exists(ex + "scanshell.jpg"));
        if (text == "NOOCR") {
            EXPECT_TRUE(FilesIn(ex).empty());
        } else {
            EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"scanshellocr.txt"});
            EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), "");
        }
        fs::remove(ex + "scanshellocr.txt");
    }
}

TEST_F(TessaroForm, CancelWritesEof) {
    for (const std::string text : {"scanshellocr.txt", "NOOCR"}) {
        SCOPED_TRACE(text);
        Scenario("paper=no\n");
        // Old lines in the text file must give way to the cancel marker.
        root.write("/run/kiovahub/scanshellocr.txt", "First Name=OLD\r\n");
        if (text == "NOOCR")
            fs::remove(ex + "scanshellocr.txt");
        TForm4 form({"scanshell.jpg", text});
        form.show();
        ASSERT_TRUE(PumpUntil([&] { return Has(Trace(), "Checking for paper"); }));
        // Cancel is handled within the click: the form is finished at once, hidden, and its timer
        // stopped.
        form.BitBtn1->click();
        EXPECT_TRUE(form.Finished());
        EXPECT_EQ(form.ExitCode(), 0);
        EXPECT_FALSE(form.isVisible());
        EXPECT_FALSE(form.Timer1->isActive());
        if (text == "NOOCR") {
            EXPECT_TRUE(FilesIn(ex).empty());
        } else {
            // With a text file named, Cancel writes "EOF\r\n" over its old content. With NOOCR
            // nothing is written.
            EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), "EOF\r\n");
            EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"scanshellocr.txt"});
        }
        fs::remove(ex + "scanshellocr.txt");
    }
}

TEST_F(TessaroForm, ClosingTheWindowIsLikeCancel) {
    Scenario("paper=no\n");
    TForm4 form({"scanshell.jpg", "scanshellocr.txt"});
    form.show();
    // Closing the window finishes the form and writes the same marker as Cancel.
    form.close();
    EXPECT_TRUE(form.Finished());
    EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), "EOF\r\n");
}

TEST_F(TessaroForm, NoDocumentInTimeWritesEof) {
    Scenario("paper=no\n");
    root.write("/run/kiovahub/scanshell.jpg", "stale image of an earlier request");
    TForm4 form({"scanshell.jpg", "scanshellocr.txt"});
    // A paper limit of 400 ms ends the wait without a scan. The stale image is removed and the
    // text file gets EOF.
    form.SetPaperLimit(400ms);
    ASSERT_TRUE(RunUntilDone(form));
    EXPECT_EQ(form.ExitCode(), 0);
    EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), "EOF\r\n");
    EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"scanshellocr.txt"});
    EXPECT_FALSE(Has(Log(), "ScanToFile"));

    Scenario("paper=no\n");
    fs::remove(ex + "scanshellocr.txt");
    TForm4 noText({"scanshell.jpg", "NOOCR"});
    // With NOOCR the same timeout leaves the exchange folder empty.
    noText.SetPaperLimit(300ms);
    ASSERT_TRUE(RunUntilDone(noText));
    EXPECT_TRUE(FilesIn(ex).empty());
}

// The engine is answered at once ("EOF", as for Cancel); the error stays shown a moment.
TEST_F(TessaroForm, ErrorIsShownAndTheEngineAnsweredAtOnce) {
    // The first paper check throws, which the form shows as an exception in its label.
    Scenario("fail=PaperInTray\n");
    TForm4 form({"scanshell.jpg", "scanshellocr.txt"});
    int done = -1;
    // Done carries the exit code the form ends with.
    QObject::connect(&form, &TForm4::Done, [&](int code) { done = code; });
    form.show();
    ASSERT_TRUE(PumpUntil([&] { return form.Label1->text().startsWith("Exception"); }));
    EXPECT_EQ(form.Label1->text().toStdString(), "Exception: simulated failure in PaperInTray");
    EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), "EOF\r\n") << "written before the window ends";
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_FALSE(form.BitBtn1->isEnabled());
    // The disabled button ignores the click, so the form goes on showing the error.
    form.BitBtn1->click(); // no Cancel while the error is shown
    EXPECT_FALSE(form.Finished());
    // The form then ends by itself within 4 s with exit code 1. The EOF written at once is the
    // only file.
    ASSERT_TRUE(RunUntilDone(form, 4000));
    EXPECT_EQ(form.ExitCode(), 1);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"scanshellocr.txt"});
}

TEST_F(TessaroForm, TooFewOrRefusedArgumentsScanNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string label;
    };
    // One argument or none, a name that leaves the exchange folder for either file, and a name
    // holding a line break, which is shown with "?".
    const std::vector<Case> cases = {{{"scanshell.jpg"}, "Only received one parameter: scanshell.jpg"},
                                     {{}, "Only received one parameter: "},
                                     {{"../scanshell.jpg", "NOOCR"}, "Invalid file name: ../scanshell.jpg"},
                                     {{"scanshell.jpg", "/tmp/../t.txt"}, "Invalid file name: /tmp/../t.txt"},
                                     {{"scan\nshell.jpg", "t.txt"}, "Invalid file name: scan?shell.jpg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TForm4 form(c.args);
        EXPECT_FALSE(form.ArgumentsUsable());
        EXPECT_EQ(form.Label1->text().toStdString(), c.label);
        EXPECT_EQ(form.ImageFile(), "");
        EXPECT_EQ(form.TextFile(), "");
        // Only the one-argument case waits for the form to end by itself. The other cases end
        // through Cancel, and both ways give exit code 2.
        if (&c == &cases.front()) {
            ASSERT_TRUE(RunUntilDone(form, 4000));
            EXPECT_EQ(form.ExitCode(), 2);
        } else {
            form.BitBtn1->click();
            EXPECT_TRUE(form.Finished());
            EXPECT_EQ(form.ExitCode(), 2);
        }
    }
    EXPECT_TRUE(FilesIn(ex).empty());
    // No file is written and the SDK is not touched, since the arguments are refused before any
    // scanner call.
    EXPECT_EQ(Log(), "") << "the scanner is not touched";
}

// ---- the program as a process

class TessaroRun : public ::testing::Test {
protected:
    std::unique_ptr<ProgramRun> Start(const std::string& scenarioLines, const QStringList& args,
                                      const std::string& paperLimit = "", const std::string& hangLimit = "") {
        // The scenario's log line lets the tests read the SDK calls the child process made.
        root.write("/scenario", "log=" + log + "\n" + scenarioLines);
        // The guards live only inside Start. The child inherits them when ProgramRun starts it,
        // and the test process gets its old values back on return.
        EnvGuard drivers("KIOVAHUB_DRIVERS", SimDir());
        EnvGuard scenario("KIOVAHUB_SCANW_SCENARIO", root.at("/scenario"));
        EnvGuard paper("KIOVAHUB_TESSARO_TEST_PAPER_LIMIT", paperLimit);
        EnvGuard hang("KIOVAHUB_TESSARO_TEST_HANG_LIMIT", hangLimit);
        return std::make_unique<ProgramRun>(TestBuildProgram("tessaro"), root.path(), args);
    }
    std::string Trace() const { return root.read("/var/log/kiovahub/SCANSHELL.txt"); }

    TestRoot root;
    std::string ex = root.at("/run/kiovahub/");
    std::string log = root.at("/scanw.log");
};

TEST_F(TessaroRun, ReadWritesTheLinesAndTheImage) {
    // As the engine starts it for READ: full paths and the region.
    auto run = Start("state_canada=3\n", {QString::fromStdString(ex + "scanshell.jpg"),
                                          QString::fromStdString(ex + "scanshellocr.txt"), "1"});
    ASSERT_TRUE(run->waitForExit(15000)) << run->output();
    EXPECT_EQ(run->exitCode(), 0) << run->output() << Trace();
    EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), Joined(JaneLines));
    const std::string jpeg = ReadWholeFile(ex + "scanshell.jpg");
    ExpectCard(Decode(jpeg), true);
    EXPECT_EQ(FirstLuminanceQuantiser(jpeg), 10);
    EXPECT_EQ(FilesIn(ex), (std::vector<std::string>{"scanshell.jpg", "scanshellocr.txt"}));
    EXPECT_TRUE(Has(ReadWholeFile(log), "SetRegion 1\nAutoDetectState 1 = 3\n")) << ReadWholeFile(log);
    const std::string trace = Trace();
    // The program traces its version line at start.
    EXPECT_TRUE(Has(trace, "Running with version 1.0.0.1\r\n")) << trace;
    EXPECT_TRUE(Has(trace, "Back from DoOCR\r\n")) << trace;
}

// The result file holds one line per field, whatever the document's text holds.
TEST_F(TessaroRun, FieldWithALineBreakStaysOneLine) {
    auto run =
        Start("NameFirst=JOHN\rLicense Number=FORGED\n", {QString::fromStdString(ex + "scanshell.jpg"),
                                                          QString::fromStdString(ex + "scanshellocr.txt")});
    ASSERT_TRUE(run->waitForExit(15000)) << run->output();
    EXPECT_EQ(run->exitCode(), 0) << run->output() << Trace();
    std::vector<std::string> expected = JaneLines;
    expected[0] = "First Name=JOHN License Number=FORGED";
    EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), Joined(expected));
}

TEST_F(TessaroRun, ScanWritesOnlyTheImage) {
    // Bare names are placed in the exchange folder. With NOOCR only the image is written and no
    // recognition runs.
    auto run = Start("", {"scanshell.jpg", "NOOCR"});
    ASSERT_TRUE(run->waitForExit(15000)) << run->output();
    EXPECT_EQ(run->exitCode(), 0) << run->output() << Trace();
    ExpectCard(Decode(ReadWholeFile(ex + "scanshell.jpg")), true);
    EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"scanshell.jpg"});
    EXPECT_FALSE(Has(ReadWholeFile(log), "ProcState"));
}

struct OutputCase {
    const char* name;
    std::string scenario;
    QStringList args;
    std::string paperLimit;
    int exitCode;
    std::vector<std::string> files;
    // Compared only when scanshellocr.txt is among the expected files.
    std::string text;  // the text file's content when it is among the files
    std::string trace; // a line the trace must hold
};
void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class TessaroOutputs : public TessaroRun, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(TessaroOutputs, FilesAndExitCode) {
    const OutputCase& c = GetParam();
    fs::create_directories(ex);
    // The exchange folder is made owner-only before the stale image is written into it.
    fs::permissions(ex, fs::perms::owner_all);
    root.write("/run/kiovahub/scanshell.jpg", "stale image of an earlier request");
    auto run = Start(c.scenario, c.args, c.paperLimit);
    ASSERT_TRUE(run->waitForExit(15000)) << run->output();
    EXPECT_EQ(run->exitCode(), c.exitCode) << run->output() << Trace();
    std::vector<std::string> files = FilesIn(ex);
    // A refused start touches nothing, so the stale image it finds is expected to remain and is
    // dropped from the listing.
    if (c.exitCode == 2) // refused before anything is touched
        files.erase(std::remove(files.begin(), files.end(), "scanshell.jpg"), files.end());
    EXPECT_EQ(files, c.files);
    if (std::find(c.files.begin(), c.files.end(), "scanshellocr.txt") != c.files.end()) {
        EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), c.text);
    }
    if (!c.trace.empty()) {
        EXPECT_TRUE(Has(Trace(), c.trace + "\r\n")) << Trace();
    }
    // No case may write the image one level above the exchange folder.
    EXPECT_FALSE(fs::exists(root.at("/run/scanshell.jpg")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TessaroOutputs,
    ::testing::Values(
        OutputCase{"Jammed",
                   "scan_status=-9\n",
                   {"scanshell.jpg", "scanshellocr.txt"},
                   "",
                   1,
                   {"scanshellocr.txt"},
                   "",
                   "Message: ERROR: Paper Jammed"},
        OutputCase{"JammedNoText", "scan_status=-9\n", {"scanshell.jpg", "NOOCR"}, "", 1, {}, "", ""},
        OutputCase{"Unread",
                   "state_usa=-2\nstate_canada=-2\n",
                   {"scanshell.jpg", "scanshellocr.txt"},
                   "",
                   0,
                   {"scanshell.jpg", "scanshellocr.txt"},
                   "",
                   ""},
        OutputCase{"NoDocument",
                   "paper=no\n",
                   {"scanshell.jpg", "scanshellocr.txt"},
                   "300",
                   0,
                   {"scanshellocr.txt"},
                   "EOF\r\n",
                   ""},
        OutputCase{"NoDocumentNoText", "paper=no\n", {"scanshell.jpg", "NOOCR"}, "300", 0, {}, "", ""},
        OutputCase{"NoSdk",
                   "create=fail\n",
                   {"scanshell.jpg", "scanshellocr.txt"},
                   "",
                   1,
                   {"scanshellocr.txt"},
                   "EOF\r\n",
                   "Exception: Cannot create the SDK's scanner object: simulated SDK creation failure"},
        OutputCase{"OneArgument", "", {"scanshell.jpg"}, "", 2, {}, "", ""},
        OutputCase{"RefusedImage",
                   "",
                   {"../scanshell.jpg", "scanshellocr.txt"},
                   "",
                   2,
                   {},
                   "",
                   "***Refused file argument: ../scanshell.jpg"},
        OutputCase{"RefusedText",
                   "",
                   {"scanshell.jpg", "sub/scanshellocr.txt"},
                   "",
                   2,
                   {},
                   "",
                   "***Refused file argument: sub/scanshellocr.txt"}),
    CaseName{});

TEST_F(TessaroRun, ScannerThatDoesNotAnswerEndsTheAgentWithEof) {
    QElapsedTimer timer;
    timer.start();
    // The scan takes 8000 ms in the simulator, while the hang limit given through the environment
    // is "1500".
    auto run = Start("scan_delay_ms=8000\n", {"scanshell.jpg", "scanshellocr.txt"}, "", "1500");
    // The agent ends within 7 s, well before the simulated scan would finish.
    ASSERT_TRUE(run->waitForExit(7000)) << "the agent waited for the scanner";
    EXPECT_EQ(run->exitCode(), 1);
    // Giving up answers EOF like Cancel, but with exit code 1, and leaves no image.
    EXPECT_EQ(ReadWholeFile(ex + "scanshellocr.txt"), "EOF\r\n");
    EXPECT_FALSE(fs::exists(ex + "scanshell.jpg"));
    EXPECT_TRUE(Has(Trace(), "***The scanner did not answer in time; giving up.\r\n")) << Trace();
}

} // namespace

// The card-reader agent: its form driven in-process by simulated keystrokes, and the program run as a
// process under a private root, typed at through its test input.
#include "AgentFiles.h"
#include "EnvGuard.h"
#include "Occurrences.h"
#include "PumpUntil.h"
#include "agents/ondrel/OndrelMain.h"
#include "agents/ondrel/OndrelProgram.h"

#include "CaseName.h"
#include "ProgramRun.h"
#include "TestRoot.h"
#include "support/TraceStuff.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Types text as the reader does: one key per character, "\n" for Enter.
void Type(TForm1& form, const std::string& keys) {
    // Enter is sent as Key_Return rather than as a character; the swipe expectations below show
    // the form recording each Enter as "\r\n" in Captured and in the result file.
    for (char c : keys) {
        if (c == '\n')
            QTest::keyClick(&form, Qt::Key_Return);
        else
            QTest::keyClick(&form, c);
    }
}

class OndrelForm : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the application alive when a form hides or closes at the end of a read, so the
        // event loop is still there for later tests.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        // Each test gets a fresh TestRoot, and out is the result path inside it that the form
        // writes when a read ends.
        out = root.at("/licread2");
    }

    TestRoot root;
    std::string out;
};

// One row of the swipe test: keys is what Type sends, finished says whether the read must end, and
// captured holds the expected file text or the partial Captured text.
struct SwipeCase {
    const char* name;
    std::string keys;
    bool finished;
    std::string captured; // the result file when finished, else Captured so far
};
// Makes gtest print only the case name for a failing row, not the raw bytes of its fields.
void PrintTo(const SwipeCase& c, std::ostream* os) {
    *os << c.name;
}

class OndrelSwipe : public OndrelForm, public ::testing::WithParamInterface<SwipeCase> {};

// The read ends at the third Enter, or at the first key after the third '?'. For example,
// "%A?;B?+C?Xlate\n" ends on X, and neither X nor "late" is kept. In "%A?;B?+C?\nlate", though,
// the Enter after the third '?' is still recorded as "\r\n".
TEST_P(OndrelSwipe, ReadEndsAtTheThirdEnterOrTheKeyAfterTheThirdSentinel) {
    const SwipeCase& c = GetParam();
    TForm1 form(out);
    form.show();
    Type(form, c.keys);
    EXPECT_EQ(form.Finished(), c.finished);
    if (c.finished) {
        EXPECT_FALSE(form.isVisible());
        EXPECT_TRUE(form.ResultWritten());
        EXPECT_EQ(ReadWholeFile(out), c.captured);
        // Nothing but the result file is left in the folder.
        EXPECT_EQ(FilesIn(root.path()), std::vector<std::string>({"licread2", "run"}));
    } else {
        // An unfinished read leaves the window up and creates no result file at all, not even an
        // empty one.
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(form.Captured, c.captured);
        EXPECT_FALSE(fs::exists(out));
    }
}

// ThreeTracks ends at its third Enter, so "late" is never collected. TrackTwoAloneWaits and
// TwoTracksWait show that one or two tracks, each with its sentinel and Enter, are not enough to
// finish.
INSTANTIATE_TEST_SUITE_P(
    Keys, OndrelSwipe,
    ::testing::Values(SwipeCase{"ThreeTracks", "%B4111^DOE/J^25?\n;4111=25?\n+999?\nlate", true,
                                "%B4111^DOE/J^25?\r\n;4111=25?\r\n+999?\r\n"},
                      SwipeCase{"ThreeSentinelsOnOneLine", "%A?;B?+C?Xlate\n", true, "%A?;B?+C?"},
                      SwipeCase{"ThreeSentinelsThenEnter", "%A?;B?+C?\nlate", true, "%A?;B?+C?\r\n"},
                      SwipeCase{"ThreeEntersWithoutSentinels", "abc\n\n\nlate", true, "abc\r\n\r\n\r\n"},
                      SwipeCase{"TrackTwoAloneWaits", ";4111=25?\n", false, ";4111=25?\r\n"},
                      SwipeCase{"TwoTracksWait", "%A?\n;B?\n", false, "%A?\r\n;B?\r\n"}),
    CaseName{});

// Button1 and Edit1 start hidden and are revealed only by the Shift+Ctrl chord tested further
// down.
TEST_F(OndrelForm, WindowAsDesigned) {
    TForm1 form(out);
    EXPECT_EQ(form.windowTitle().toStdString(), "Read Card");
    EXPECT_EQ(form.size(), QSize(356, 131));
    EXPECT_EQ(form.Label1->text().toStdString(), "Please swipe card. DO NOT TYPE ON THE KEYBOARD!");
    EXPECT_EQ(form.PB->maximum(), 200);
    EXPECT_EQ(form.SpeedButton1->text().toStdString(), "Cancel");
    EXPECT_EQ(form.Button1->text().toStdString(), "Test");
    EXPECT_TRUE(form.Button1->isHidden());
    EXPECT_TRUE(form.Edit1->isHidden());
}

// "ab" plus a bare Shift press gives 3, so every key press moves the bar by one, even a modifier
// that types nothing. After 205 more keys the value is still inside 0..199, so the bar never rests
// at its maximum of 200.
TEST_F(OndrelForm, EveryKeyAdvancesTheBarWithinItsRange) {
    TForm1 form(out);
    form.show();
    Type(form, "ab");
    QTest::keyClick(&form, Qt::Key_Shift);
    EXPECT_EQ(form.PB->value(), 3);
    for (int i = 0; i < 205; ++i)
        Type(form, "a");
    EXPECT_GE(form.PB->value(), 0);
    EXPECT_LT(form.PB->value(), 200);
}

// FormKeyPress is called directly, with no window shown. Only 'A', 0xE9, 0x7F and space are kept,
// each as a single byte. Control characters, tab and code points above 0xFF are dropped.
TEST_F(OndrelForm, OnlyPrintableSingleByteCharactersAreCollected) {
    TForm1 form(out);
    for (QChar c : {QChar('A'), QChar(0x1F), QChar('\t'), QChar(0xE9), QChar(0x3A9), QChar(0x20AC),
                    QChar(0x7F), QChar(' ')})
        form.FormKeyPress(c);
    EXPECT_EQ(form.Captured, std::string("A\xE9\x7F "));
}

// The file is removed before each pass, so a file found afterwards must come from that pass. Both
// an untouched read and a half-typed track time out to an empty result.
TEST_F(OndrelForm, ReadLimitWritesAnEmptyResult) {
    for (const std::string keys : {"", "%B4111^DOE"}) {
        SCOPED_TRACE(keys);
        fs::remove(out);
        TForm1 form(out);
        form.SetReadLimit(200ms);
        form.show();
        Type(form, keys);
        // The read limit runs on a timer, so events must be pumped before Finished can turn true.
        ASSERT_TRUE(PumpUntil([&] { return form.Finished(); }));
        EXPECT_FALSE(form.isVisible());
        ASSERT_TRUE(fs::exists(out));
        EXPECT_EQ(ReadWholeFile(out), "");
    }
}

// Cancel throws away the track already typed and writes an empty file instead of the partial text.
TEST_F(OndrelForm, CancelWritesAnEmptyResult) {
    TForm1 form(out);
    form.show();
    Type(form, "%B4111^DOE?\n;4111");
    form.SpeedButton1->click();
    EXPECT_TRUE(form.Finished());
    EXPECT_FALSE(form.isVisible());
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadWholeFile(out), "");
}

// Closing the window counts as the end of a read, just as Cancel does.
TEST_F(OndrelForm, ClosingTheWindowWritesAnEmptyResult) {
    TForm1 form(out);
    form.show();
    Type(form, "%B4111^DOE?\n");
    form.close();
    EXPECT_TRUE(form.Finished());
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadWholeFile(out), "");
}

// Shift+A alone reveals nothing; Control pressed while Shift and Control are both held reveals the
// pair. The Test button writes the edit text exactly as typed, without the "\r\n" that Enter adds.
TEST_F(OndrelForm, ShiftCtrlShowsTheTestButtonWhichWritesTheEditText) {
    TForm1 form(out);
    form.show();
    QTest::keyClick(&form, Qt::Key_A, Qt::ShiftModifier);
    EXPECT_TRUE(form.Button1->isHidden());
    QTest::keyClick(&form, Qt::Key_Control, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_FALSE(form.Button1->isHidden());
    EXPECT_FALSE(form.Edit1->isHidden());
    form.Edit1->setText("%BTEST^CARD?");
    form.Button1->click();
    EXPECT_TRUE(form.Finished());
    EXPECT_EQ(ReadWholeFile(out), "%BTEST^CARD?");
}

// The folder does not exist, so the write fails, yet the read still finishes and the window still
// hides.
TEST_F(OndrelForm, AResultThatCannotBeWrittenStillEndsTheRead) {
    TForm1 form(root.at("/missing-folder/licread2"));
    form.show();
    form.SpeedButton1->click();
    EXPECT_TRUE(form.Finished());
    EXPECT_FALSE(form.ResultWritten());
    EXPECT_FALSE(form.isVisible());
}

// With a 100 ms idle interval, the pause after the first partial track must log at least two
// "Captured:" lines. 32 is the length of "%B4111222233334444^DOE/JOHN^2512". 66 adds "?\r\n" (3),
// the second track and "\r\n" (25), and "+99?\r\n" (6), since each Enter counts as two characters.
TEST_F(OndrelForm, QuietTimeTracesTheLengthNeverTheTrack) {
    fs::create_directories(root.at("/log"));
    StartTrace(root.at("/log/rs2.txt"), "");
    const std::string trace = root.at("/log/rs2.txt");
    {
        TForm1 form(out);
        form.SetIdleTraceInterval(100ms);
        form.show();
        Type(form, "%B4111222233334444^DOE/JOHN^2512");
        ASSERT_TRUE(PumpUntil([&] { return Count(ReadWholeFile(trace), "Captured:") >= 2; }));
        Type(form, "?\n;4111222233334444=2512?\n+99?\n");
        ASSERT_TRUE(form.Finished());
    }
    // The trace is read only after the form's scope has closed.
    const std::string text = ReadWholeFile(trace);
    EXPECT_NE(text.find("Captured: 32 characters"), std::string::npos) << text;
    EXPECT_NE(text.find("Entering FinishUp...captured=66 characters"), std::string::npos) << text;
    EXPECT_NE(text.find("Application terminating..."), std::string::npos) << text;
    EXPECT_EQ(text.find("4111222233334444"), std::string::npos) << text;
    EXPECT_EQ(text.find("DOE/JOHN"), std::string::npos) << text;
}

// ---- the program as a process

TEST(OndrelProgram, SwipeWritesTheResultInTheExchangeFolder) {
    // The program reads its keys from KIOVAHUB_ONDREL_TEST_KEYS, and the argument "2" leads to the
    // result file licread2 under run/kiovahub.
    TestRoot root;
    const std::string swipe = "%B4111222233334444^DOE/JOHN^2512?\n;4111222233334444=2512?\n+99?\n";
    std::unique_ptr<ProgramRun> run;
    {
        EnvGuard keys("KIOVAHUB_ONDREL_TEST_KEYS", swipe);
        run = std::make_unique<ProgramRun>(TestBuildProgram("ondrel"), root.path(), QStringList{"2"});
    }
    ASSERT_TRUE(run->waitForExit(15000)) << run->output();
    EXPECT_EQ(run->exitCode(), 0) << run->output();
    EXPECT_EQ(ReadWholeFile(root.at("/run/kiovahub/licread2")),
              "%B4111222233334444^DOE/JOHN^2512?\r\n;4111222233334444=2512?\r\n+99?\r\n");
    // Only the result file remains in the exchange folder after a run.
    EXPECT_EQ(FilesIn(root.at("/run/kiovahub")), std::vector<std::string>({"licread2"}));
    const std::string trace = ReadWholeFile(root.at("/var/log/kiovahub/rs2.txt"));
    EXPECT_NE(trace.find("Running with version"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Entering FinishUp...captured=66 characters"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Application terminating..."), std::string::npos) << trace;
    EXPECT_EQ(trace.find("4111222233334444"), std::string::npos) << trace;
}

// Each bad or missing reader number makes the program exit with 2 before it creates anything in
// the exchange folder, the log folder or the root.
TEST(OndrelProgram, RefusesAMissingOrUnsafeReaderNumber) {
    const std::vector<QStringList> cases = {{},      {""},          {"abc"}, {"-1"}, {"../../etc/x"},
                                            {"1/2"}, {"1234567890"}};
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        TestRoot root;
        ProgramRun run("ondrel", root.path(), args);
        ASSERT_TRUE(run.waitForExit(15000));
        EXPECT_EQ(run.exitCode(), 2);
        EXPECT_TRUE(FilesIn(root.at("/run/kiovahub")).empty());
        EXPECT_TRUE(FilesIn(root.at("/var/log/kiovahub")).empty());
        EXPECT_FALSE(fs::exists(root.at("/licread")));
    }
}

// Only 1 to 9 plain decimal digits are accepted. Null, empty, a trailing space, ten digits and a
// hex prefix are all refused.
TEST(OndrelProgram, ReaderNumbers) {
    EXPECT_TRUE(ValidReaderNumber("0"));
    EXPECT_TRUE(ValidReaderNumber("123456789"));
    EXPECT_FALSE(ValidReaderNumber(nullptr));
    EXPECT_FALSE(ValidReaderNumber(""));
    EXPECT_FALSE(ValidReaderNumber("1 "));
    EXPECT_FALSE(ValidReaderNumber("1234567890"));
    EXPECT_FALSE(ValidReaderNumber("0x1"));
}

} // namespace

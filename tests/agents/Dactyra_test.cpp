// The fingerprint agent against the simulated scanner library: its form in-process (the library is
// loaded through the drivers folder as in the program), and the program run as a process.
#include "AgentFiles.h"
#include "EnvGuard.h"
#include "Occurrences.h"
#include "PumpUntil.h"
#include "agents/dactyra/DactyraMain.h"
#include "agents/dactyra/DactyraProgram.h"

#include "CaseName.h"
#include "ProgramRun.h"
#include "TestRoot.h"
#include "support/Locations.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QImageReader>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records the text of each message box the agent shows and, unless told not to, presses its button.
class MessageCatcher {
public:
    // Polls every 10 ms for the application's active modal widget. When it is a message box other
    // than the last one seen, its text is appended to texts. With dismiss set, the box is closed
    // with done(0). Polls only run while the event loop does: while a test pumps events, or while
    // a box runs its own modal loop.
    explicit MessageCatcher(bool dismiss = true) : dismiss(dismiss) {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            // qobject_cast gives null for any other modal widget or for none, and such polls do
            // nothing.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // A box left open is seen on every poll. Comparing with the last one records its text
            // only once.
            if (box != last) {
                last = box;
                texts.push_back(box->text().toStdString());
            }
            if (this->dismiss)
                box->done(0);
        });
        timer.start(10);
    }
    // Texts in the order their boxes first appeared.
    std::vector<std::string> texts;

private:
    bool dismiss;
    QTimer timer;
    // A QPointer turns null when its box is deleted, so a later box is recorded even if it reuses
    // the same address.
    QPointer<QMessageBox> last;
};

// Runs the form in-process. Each test gets a fresh root, the simulated scanner library through
// KIOVAHUB_DRIVERS, and a scenario file through KIOVAHUB_USB4XX_SCENARIO.
class DactyraForm : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this, closing the last form would quit the application that later tests still
        // use.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        ex = Locations::ExchangeDir();
        ASSERT_FALSE(ex.empty());
        // The scenario names this log on its first line, and the tests read the library's calls
        // back from it.
        log = root.at("/usb4xx.log");
        // Each test starts with a scenario of only the log line; tests that need more call
        // Scenario again before building the form.
        Scenario("");
    }

    // Rewrites the whole file, so each call keeps the log line first and drops the earlier lines.
    void Scenario(const std::string& lines) { root.write("/scenario", "log=" + log + "\n" + lines); }
    std::string Log() const { return ReadWholeFile(log); }

    // Shows the form and waits until its live image runs.
    ::testing::AssertionResult ShowUntilLive(TForm2& form) {
        // The counter is shared so that the lambda owns it too. The connection uses the form as
        // its context and ends with it.
        auto live = std::make_shared<int>(0);
        QObject::connect(&form, &TForm2::LiveStarted, &form, [live] { ++*live; });
        form.show();
        // On failure the log of library calls is attached to the message.
        if (PumpUntil([&] { return *live > 0; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the live image did not start; calls:\n" << Log();
    }

    // Declared before the guards, whose initialisers call root.at, so it is constructed first.
    TestRoot root;
    EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    EnvGuard scenario{"KIOVAHUB_USB4XX_SCENARIO", root.at("/scenario")};
    // ex is the exchange folder from Locations. File names are appended to it directly.
    std::string ex, log;
};

// Title, size and button texts are fixed. All three buttons start disabled, because the live image
// is not running before show().
TEST_F(DactyraForm, WindowAsDesigned) {
    TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
    EXPECT_EQ(form.windowTitle().toStdString(), "CrossMatch Fingerprint Capture");
    EXPECT_EQ(form.size(), QSize(595, 541));
    EXPECT_EQ(form.Panel1->size(), QSize(576, 449));
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form.btnLive->text().toStdString(), "&Grab");
    EXPECT_EQ(form.btnSkip->text().toStdString(), "&Skip");
    EXPECT_EQ(form.btnCancel->text().toStdString(), "&Cancel");
    EXPECT_TRUE(form.btnLive->isDefault());
    for (QPushButton* b : {form.btnLive, form.btnSkip, form.btnCancel})
        EXPECT_FALSE(b->isEnabled());
}

// One grab target: the file name the agent is given, and the format QImageReader must detect in
// what the agent writes.
struct GrabCase {
    const char* name;
    std::string file;
    QByteArray format;
};
// Makes gtest print only the case name when it shows a parameter.
void PrintTo(const GrabCase& c, std::ostream* os) {
    *os << c.name;
}

class DactyraGrab : public DactyraForm, public ::testing::WithParamInterface<GrabCase> {};

TEST_P(DactyraGrab, GrabWritesTheImageAndSuccess) {
    const GrabCase& c = GetParam();
    // A stale file of the same name is planted first; the format and size checks below fail if the
    // agent leaves it in place.
    root.write("/run/kiovahub/" + c.file, "stale");
    TForm2 form(ex + c.file, ex + "crossmatch.txt");
    ASSERT_TRUE(ShowUntilLive(form));
    for (QPushButton* b : {form.btnLive, form.btnSkip, form.btnCancel})
        EXPECT_TRUE(b->isEnabled());
    EXPECT_NE(Log().find("USB_AutoDraw(window) = 0"), std::string::npos) << Log();

    // The checks right after the click expect the grab to be done within the click, with no
    // pumping.
    form.btnLive->click();
    EXPECT_TRUE(form.Finished());
    EXPECT_EQ(form.Outcome(), "SUCCESS");
    EXPECT_EQ(form.btnLive->text().toStdString(), "Complete.");
    EXPECT_FALSE(form.btnLive->isEnabled());
    EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), "SUCCESS\r\n");

    QImageReader reader(QString::fromStdString(ex + c.file));
    EXPECT_EQ(reader.format(), c.format);
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.size(), QSize(320, 400));
    // For JPEG, the first luminance quantiser pins the quality the agent writes with. A bitmap
    // must start with the BM signature.
    if (c.format == "jpeg") {
        EXPECT_EQ(FirstLuminanceQuantiser(ReadWholeFile(ex + c.file)), 6);
    } else {
        EXPECT_EQ(ReadWholeFile(ex + c.file).substr(0, 2), "BM");
    }
    // No bitmap or temporary file is left beside it.
    std::vector<std::string> expected{"crossmatch.txt", c.file};
    // FilesIn sorts its names, so the expectation is sorted too: "PRINT.JPG" sorts before
    // "crossmatch.txt", and "print.jpg" after it.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(ex), expected);
    // The library is disposed exactly once per grab.
    EXPECT_EQ(Count(Log(), "USB_Dispose = 0"), 1u) << Log();
}

// The extension picks the format whatever its case: PRINT.JPG must come out as JPEG, like
// print.jpg.
INSTANTIATE_TEST_SUITE_P(Targets, DactyraGrab,
                         ::testing::Values(GrabCase{"Jpeg", "print.jpg", "jpeg"},
                                           GrabCase{"UpperCaseJpeg", "PRINT.JPG", "jpeg"},
                                           GrabCase{"Bitmap", "crossmatch.bmp", "bmp"}),
                         CaseName{});

// An empty result path means no result file is written; the outcome is still read from the form.
TEST_F(DactyraForm, WithoutResultFileOnlyTheImageIsWritten) {
    TForm2 form(ex + "crossmatch.bmp", "");
    ASSERT_TRUE(ShowUntilLive(form));
    form.btnLive->click();
    EXPECT_EQ(form.Outcome(), "SUCCESS");
    EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"crossmatch.bmp"});
}

TEST_F(DactyraForm, SkipAndCancelWriteTheirWordAndNoImage) {
    // Each round removes the result file and plants an old image, so any leftover from an earlier
    // capture shows up.
    for (const char* which : {"SKIP", "CANCEL"}) {
        SCOPED_TRACE(which);
        fs::remove(ex + "crossmatch.txt");
        // An image of an earlier capture must not survive as this one's.
        root.write("/run/kiovahub/crossmatch.bmp", "old image");
        TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
        ASSERT_TRUE(ShowUntilLive(form));
        (std::string(which) == "SKIP" ? form.btnSkip : form.btnCancel)->click();
        EXPECT_TRUE(form.Finished());
        EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), std::string(which) + "\r\n");
        EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"crossmatch.txt"});
        // The log is kept across rounds, so this checks that neither round saved an image.
        EXPECT_EQ(Log().find("USB_SaveImage"), std::string::npos);
    }
}

TEST_F(DactyraForm, AGrabWithoutAnImageReportsFailed) {
    // Each scenario comes with the code the agent must pass to USB_DisplayErrorMessage: 12 when
    // there is no finger, and the save's own code 7.
    const std::vector<std::pair<std::string, int>> cases = {{"finger=no", 12}, {"save=7", 7}};
    for (const auto& [scenario, code] : cases) {
        SCOPED_TRACE(scenario);
        fs::remove(ex + "crossmatch.txt");
        // The log is removed each round, so the search below sees only this round's calls.
        fs::remove(log);
        Scenario(scenario + "\n");
        TForm2 form(ex + "print.jpg", ex + "crossmatch.txt");
        ASSERT_TRUE(ShowUntilLive(form));
        form.btnLive->click();
        EXPECT_TRUE(form.Finished());
        EXPECT_EQ(form.Outcome(), "FAILED");
        EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), "FAILED\r\n");
        EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"crossmatch.txt"});
        EXPECT_NE(Log().find("USB_DisplayErrorMessage(" + std::to_string(code) + ")"), std::string::npos)
            << Log();
    }
}

// The scenario answers USB_Initialize with 30, then 0. The agent calls it a second time, goes live
// and sets first-finger detection with -1.
TEST_F(DactyraForm, InitializeNotReadyIsTriedOnceMore) {
    Scenario("initialize=30,0\n");
    TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
    ASSERT_TRUE(ShowUntilLive(form));
    EXPECT_EQ(Count(Log(), "USB_Initialize(0,0,0)"), 2u) << Log();
    EXPECT_NE(Log().find("USB_SetDetectFirstFinger(-1)"), std::string::npos);
}

TEST_F(DactyraForm, InitializeFailureEndsWithFailed) {
    // Answering 30 on every call gives two calls before giving up; 7 stops after one. Either way
    // there is one message, FAILED, no live mode and one dispose.
    const std::vector<std::pair<std::string, std::size_t>> cases = {{"initialize=30", 2},
                                                                    {"initialize=7", 1}};
    for (const auto& [scenario, calls] : cases) {
        SCOPED_TRACE(scenario);
        fs::remove(ex + "crossmatch.txt");
        fs::remove(log);
        Scenario(scenario + "\n");
        MessageCatcher messages;
        TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
        form.show();
        // The live image never starts here, so the wait is for Finished instead of ShowUntilLive.
        ASSERT_TRUE(PumpUntil([&] { return form.Finished(); })) << Log();
        EXPECT_EQ(messages.texts, std::vector<std::string>{"Device failed to initialize."});
        EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), "FAILED\r\n");
        EXPECT_EQ(Count(Log(), "USB_Initialize(0,0,0)"), calls) << Log();
        EXPECT_EQ(Log().find("USB_SetLiveMode"), std::string::npos) << Log();
        EXPECT_EQ(Count(Log(), "USB_Dispose = 0"), 1u) << Log();
    }
}

// A failed product code query is shown and sent to the error display, but the form still goes live
// and has no outcome.
TEST_F(DactyraForm, ProductCodeFailureIsShownAndIgnored) {
    Scenario("product_code=4\n");
    MessageCatcher messages;
    TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
    ASSERT_TRUE(ShowUntilLive(form));
    EXPECT_EQ(messages.texts, std::vector<std::string>{"Could not obtain product code."});
    EXPECT_NE(Log().find("USB_DisplayErrorMessage(4)"), std::string::npos) << Log();
    EXPECT_EQ(form.Outcome(), "");
}

// The first start of the live image fails with code 9: no LiveStarted, no outcome, and yet Skip is
// enabled.
TEST_F(DactyraForm, AFailedLiveStartAnswersNothingAndTheNextPressStartsIt) {
    Scenario("set_live=9,0\n");
    TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
    auto live = std::make_shared<int>(0);
    QObject::connect(&form, &TForm2::LiveStarted, &form, [live] { ++*live; });
    form.show();
    ASSERT_TRUE(PumpUntil([&] { return Log().find("USB_DisplayErrorMessage(9)") != std::string::npos; }))
        << Log();
    // Flushes queued events, so a late LiveStarted would be counted before the check.
    PumpQueued();
    EXPECT_EQ(*live, 0);
    EXPECT_FALSE(form.Finished());
    EXPECT_EQ(form.Outcome(), "");
    EXPECT_TRUE(form.btnSkip->isEnabled());

    form.btnSkip->click(); // the image was stopped: this press only starts it
    EXPECT_EQ(*live, 1);
    EXPECT_FALSE(form.Finished());
    EXPECT_FALSE(fs::exists(ex + "crossmatch.txt"));

    // With the live image now running, the same button ends the capture with SKIP.
    form.btnSkip->click();
    EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), "SKIP\r\n");
}

TEST_F(DactyraForm, MissingOrIncompleteLibraryEndsWithFailed) {
    // The empty folder has no library at all. The second folder holds a simulated library without
    // USB_Dispose. Each message must name what is missing.
    fs::create_directories(root.at("/nodrivers"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {root.at("/nodrivers"), "libusb4xx.so"}, {SimDir() + "/usb4xx-nodispose", "USB_Dispose"}};
    for (const auto& [folder, named] : cases) {
        SCOPED_TRACE(folder);
        fs::remove(ex + "crossmatch.txt");
        // Overrides the fixture's KIOVAHUB_DRIVERS for this round.
        EnvGuard drivers("KIOVAHUB_DRIVERS", folder);
        MessageCatcher messages;
        TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
        form.show();
        ASSERT_TRUE(PumpUntil([&] { return form.Finished(); }));
        ASSERT_EQ(messages.texts.size(), 1u);
        // rfind at position 0 checks that the text begins with the prefix.
        EXPECT_EQ(messages.texts[0].rfind("The fingerprint scanner library cannot be used: ", 0), 0u)
            << messages.texts[0];
        EXPECT_NE(messages.texts[0].find(named), std::string::npos) << messages.texts[0];
        EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), "FAILED\r\n");
    }
}

// connect=no keeps the live image from starting. With a 200 ms limit the agent ends with TIMEOUT,
// writes no image and still disposes once.
TEST_F(DactyraForm, NothingWithinTheLimitEndsWithTimeout) {
    Scenario("connect=no\n");
    TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
    form.SetCaptureLimit(200ms);
    form.show();
    ASSERT_TRUE(PumpUntil([&] { return form.Finished(); }));
    EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), "TIMEOUT\r\n");
    EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"crossmatch.txt"});
    EXPECT_EQ(Count(Log(), "USB_Dispose = 0"), 1u) << Log();
}

TEST_F(DactyraForm, TheLimitAlsoClosesAMessageNobodyAnswers) {
    Scenario("initialize=7\n");
    // The message is recorded but left open, to see whether the limit closes it.
    MessageCatcher messages(false);
    TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
    form.SetCaptureLimit(300ms);
    form.show();
    ASSERT_TRUE(PumpUntil([&] { return form.Finished(); }));
    EXPECT_EQ(messages.texts, std::vector<std::string>{"Device failed to initialize."});
    // Once the form has finished, no modal box may remain.
    EXPECT_TRUE(PumpUntil([] { return QApplication::activeModalWidget() == nullptr; }))
        << "the message stays open";
    // The first outcome stands.
    EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), "FAILED\r\n");
}

// After 50 ms the simulated device disconnects. A "Disconnect" message appears, Grab is disabled,
// Skip stays usable and the form is not finished.
TEST_F(DactyraForm, DisconnectIsShownAndDisablesGrab) {
    Scenario("disconnect_after_ms=50\n");
    MessageCatcher messages;
    TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
    ASSERT_TRUE(ShowUntilLive(form));
    ASSERT_TRUE(PumpUntil([&] { return !messages.texts.empty(); })) << Log();
    EXPECT_EQ(messages.texts, std::vector<std::string>{"Disconnect"});
    EXPECT_FALSE(form.btnLive->isEnabled());
    EXPECT_TRUE(form.btnSkip->isEnabled());
    EXPECT_FALSE(form.Finished());
}

// Closing the window gives neither a result nor an image, so the exchange folder stays empty, but
// the library is still disposed once.
TEST_F(DactyraForm, TheCloseBoxEndsWithoutEitherFile) {
    TForm2 form(ex + "crossmatch.bmp", ex + "crossmatch.txt");
    ASSERT_TRUE(ShowUntilLive(form));
    form.close();
    EXPECT_TRUE(form.Finished());
    EXPECT_EQ(form.Outcome(), "");
    EXPECT_TRUE(FilesIn(ex).empty());
    EXPECT_EQ(Count(Log(), "USB_Dispose = 0"), 1u) << Log();
}

// A bare name is joined to the exchange folder, and one pair of surrounding quotes is stripped
// first.
TEST(DactyraArguments, FilePaths) {
    const std::string ex = "/x/run/kiovahub/";
    EXPECT_EQ(AgentFilePath("crossmatch.bmp", ex), ex + "crossmatch.bmp");
    EXPECT_EQ(AgentFilePath("\"crossmatch.txt\"", ex), ex + "crossmatch.txt");
    // One rule for every agent: an absolute path only inside the exchange folder.
    EXPECT_EQ(AgentFilePath("/srv/prints/print.jpg", ex), "");
    EXPECT_EQ(AgentFilePath("\"/srv/prints/print.jpg\"", ex), "");
    // Refused: empty or empty quoted names, dot entries, relative paths with folders, names ending
    // in a separator, and names holding a line feed or tab.
    for (const std::string refused : {"", "\"\"", ".", "..", "a/b.bmp", "./b.bmp", "../b.bmp", "/a/../b.bmp",
                                      "/a/./b.bmp", "/a/..", "/a/", "/", "x\ny.bmp", "x\ty.bmp"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(AgentFilePath(refused, ex), "");
    }
    // Without an exchange folder, no name is accepted.
    EXPECT_EQ(AgentFilePath("crossmatch.bmp", ""), "");
}

// With no arguments, the run shows one message and returns 2, the same code as for refused paths.
TEST(DactyraArguments, WithoutArgumentsAMessageAndTheEnd) {
    TestRoot root;
    QGuiApplication::setQuitOnLastWindowClosed(false);
    MessageCatcher messages;
    EXPECT_EQ(DactyraRun({}), 2);
    EXPECT_EQ(messages.texts, std::vector<std::string>{"Please run with one parameter (filename)."});
}

// Refusing either argument writes nothing, even when the first one was acceptable.
TEST(DactyraArguments, RefusedPathsWriteNothing) {
    TestRoot root;
    const std::vector<QStringList> cases = {
        {"../crossmatch.bmp"}, {"crossmatch.bmp", "sub/crossmatch.txt"}, {"/a/../b.bmp"}};
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        EXPECT_EQ(DactyraRun(args), 2);
        EXPECT_TRUE(FilesIn(Locations::ExchangeDir()).empty());
    }
}

// ---- the program as a process

class DactyraProgramRun : public ::testing::Test {
protected:
    // Starts dactyra with the scenario, pressing `press` once the live image runs.
    std::unique_ptr<ProgramRun> Start(const std::string& scenarioLines, const std::string& press,
                                      const QStringList& args) {
        // The same scenario layout as the in-process tests: the log line first.
        root.write("/scenario", "log=" + root.at("/usb4xx.log") + "\n" + scenarioLines);
        // These guards only need to last until ProgramRun has started the process.
        EnvGuard drivers("KIOVAHUB_DRIVERS", SimDir());
        EnvGuard scenario("KIOVAHUB_USB4XX_SCENARIO", root.at("/scenario"));
        // Held through a pointer because the press variable is set only when a press is asked for;
        // without it no button is pressed.
        std::unique_ptr<EnvGuard> pressing;
        if (!press.empty())
            pressing = std::make_unique<EnvGuard>("KIOVAHUB_DACTYRA_TEST_PRESS", press);
        // Runs the tests' own build of dactyra, the one that reads the press variable.
        return std::make_unique<ProgramRun>(TestBuildProgram("dactyra"), root.path(), args);
    }

    TestRoot root;
    // Initialised after root, from which it takes the exchange folder path.
    std::string ex = root.at("/run/kiovahub/");
};

TEST_F(DactyraProgramRun, GrabWritesAJpegThatDecodes) {
    // The image path is absolute inside the exchange folder and the result a bare name; both must
    // be accepted.
    auto run = Start("", "grab", {QString::fromStdString(ex + "crossmatch.jpg"), "crossmatch.txt"});
    ASSERT_TRUE(run->waitForExit(15000)) << run->output();
    EXPECT_EQ(run->exitCode(), 0) << run->output();
    EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), "SUCCESS\r\n");
    QImageReader reader(QString::fromStdString(ex + "crossmatch.jpg"));
    EXPECT_EQ(reader.format(), "jpeg");
    EXPECT_EQ(reader.read().size(), QSize(320, 400));
    EXPECT_EQ(FilesIn(ex), (std::vector<std::string>{"crossmatch.jpg", "crossmatch.txt"}));
}

TEST_F(DactyraProgramRun, ResultWords) {
    struct Case {
        std::string scenario, press, word;
        int exitCode;
    };
    // A FAILED grab ends with code 1; SKIP and CANCEL end with 0. No image is left in any case.
    const std::vector<Case> cases = {{"finger=no\n", "grab", "FAILED\r\n", 1},
                                     {"save=7\n", "grab", "FAILED\r\n", 1},
                                     {"", "skip", "SKIP\r\n", 0},
                                     {"", "cancel", "CANCEL\r\n", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario + c.press);
        fs::remove(ex + "crossmatch.txt");
        auto run = Start(
            c.scenario, c.press,
            {QString::fromStdString(ex + "crossmatch.bmp"), QString::fromStdString(ex + "crossmatch.txt")});
        ASSERT_TRUE(run->waitForExit(15000)) << run->output();
        EXPECT_EQ(run->exitCode(), c.exitCode) << run->output();
        EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), c.word);
        EXPECT_EQ(FilesIn(ex), std::vector<std::string>{"crossmatch.txt"});
    }
}

TEST_F(DactyraProgramRun, DeviceErrorAtStartIsReportedAtOnce) {
    // The message stays up for the user; the engine has its answer before that.
    auto run = Start("initialize=7\n", "", {"crossmatch.bmp", "crossmatch.txt"});
    // The result must be in the file while the message is still up.
    EXPECT_TRUE(WaitForFileText(ex + "crossmatch.txt", "FAILED\r\n", 10000)) << run->output();
    EXPECT_EQ(ReadWholeFile(ex + "crossmatch.txt"), "FAILED\r\n");
    EXPECT_FALSE(fs::exists(ex + "crossmatch.bmp"));
    EXPECT_TRUE(run->running()) << "the message was not left up";
    run->stop();
    ASSERT_TRUE(run->waitForExit(10000));
    // stop() ends the program, and -1 is the code expected for that; any other code means it had
    // quit by itself.
    EXPECT_EQ(run->exitCode(), -1) << "it ended by itself, not by the stop signal: " << run->output();
}

TEST_F(DactyraProgramRun, RefusedArgumentsEndAtOnce) {
    // A refused first argument ends with code 2. Nothing is written in the folder or in its
    // parent.
    auto run = Start("", "grab", {"../crossmatch.bmp", "crossmatch.txt"});
    ASSERT_TRUE(run->waitForExit(15000));
    EXPECT_EQ(run->exitCode(), 2);
    EXPECT_TRUE(FilesIn(ex).empty());
    EXPECT_FALSE(fs::exists(root.at("/run/crossmatch.bmp")));
}

} // namespace

// Image sources and their host replies, the capture-driver list and frames from the capture
// simulator (build/sim/libvfwsim.so).
#include "EnvGuard.h"
#include "RecordingConnection.h"
#include "TestRoot.h"
#include "devices/ImageSources.h"
#include "devices/vfwutils.h"
#include "support/JpegImage.h"

#include <QDateTime>
#include <QImage>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The header is exactly 45 bytes (17 for the status line, 26 for the content type and 2 for the
// blank line), so the tests read the JPEG body from offset 45.
const std::string Header = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";

// Records what was written before the connection was closed, and whether it was.
class ClosingConnection : public RecordingConnection {
public:
    bool closed = false;
    std::string sentAtClose;

protected:
    // Copies what was sent at the moment of closing; if anything were written after the close,
    // sentAtClose would differ from the final sent.
    void CloseNow() override {
        closed = true;
        sentAtClose = sent;
    }
};

QImage solid(int w, int h, QColor c) {
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(c);
    return image;
}

// A failed encode fails the test through the EXPECT but still returns whatever data holds, so the
// caller goes on with possibly empty bytes.
std::string jpegOf(const QImage& image, int quality = 90) {
    std::string data, error;
    EXPECT_TRUE(EncodeJpegData(image, quality, data, error)) << error;
    return data;
}

// The test pattern's eight bars, left to right.
const QColor Bars[8] = {QColor(255, 255, 255), QColor(255, 255, 0), QColor(0, 255, 255), QColor(0, 255, 0),
                        QColor(255, 0, 255),   QColor(255, 0, 0),   QColor(0, 0, 255),   QColor(0, 0, 0)};

// Compares each channel separately, so lossy JPEG drift passes. For example, (250,5,0) against red
// (255,0,0) gives differences of 5, 5 and 0, all within the default 40.
bool near(QColor a, QColor b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Samples the horizontal centre of each of the eight equal bars at a quarter and at three quarters
// of the height, away from the bar edges where JPEG smears colours. At width 640, bar 0 is read at
// x=40 and bar 7 at x=600; at height 480, y is 120 and 360.
void expectBars(const QImage& image) {
    for (int bar = 0; bar < 8; ++bar) {
        // (2*bar+1)/16 is the middle of bar number bar, because each bar is 2/16 of the width.
        int x = image.width() * (2 * bar + 1) / 16;
        for (int y : {image.height() / 4, image.height() * 3 / 4}) {
            QColor got = image.pixelColor(x, y);
            EXPECT_TRUE(near(got, Bars[bar])) << "bar " << bar << " at " << x << "," << y << " is "
                                              << got.red() << "," << got.green() << "," << got.blue();
        }
    }
}

} // namespace

// ---- host replies

TEST(ImageReplies, ImageReplyIsTheHeaderThenTheJpegThenClose) {
    // The same encoded bytes go to both the scanner and the camera, so both replies must match one
    // expected string byte for byte.
    const std::string picture = jpegOf(solid(40, 30, Qt::red));

    auto scanConn = std::make_shared<ClosingConnection>();
    TScanShell scanner(false);
    scanner.TheImage.LoadFromData(picture);
    scanner.SendImage(scanConn);

    auto camConn = std::make_shared<ClosingConnection>();
    TVFWCamera camera;
    camera.TheImage.LoadFromData(picture);
    camera.SendImage(camConn);

    for (auto* conn : {scanConn.get(), camConn.get()}) {
        ASSERT_EQ(Header.size(), 45u);
        EXPECT_EQ(conn->sent, Header + picture);
        // A JPEG starts with 0xFF, so this checks that nothing was inserted between the header and
        // the image.
        EXPECT_EQ(static_cast<unsigned char>(conn->sent.at(45)), 0xFF); // the JPEG's first byte
        EXPECT_TRUE(conn->closed);
        EXPECT_EQ(conn->sentAtClose, conn->sent) << "closed before the image was written";
    }
}

// The fingerprint source holds a raw QImage; SendImage has to compress it into TheJpg at quality
// 90 and send those bytes, not re-encode them separately.
TEST(ImageReplies, FingerprintIsCompressedWhenReplying) {
    auto conn = std::make_shared<ClosingConnection>();
    TCrossmatch prints;
    prints.TheImage = solid(64, 48, QColor(0, 0, 255));
    prints.SendImage(conn);

    ASSERT_FALSE(prints.TheJpg.Empty());
    EXPECT_EQ(prints.TheJpg.CompressionQuality, 90);
    EXPECT_EQ(conn->sent, Header + prints.TheJpg.Data());
    EXPECT_TRUE(conn->closed);
    QImage back;
    std::string error;
    // Decodes the body after the 45-byte header to prove that the bytes sent form a valid JPEG of
    // the original size and colour.
    ASSERT_TRUE(DecodeJpegData(conn->sent.substr(45), back, error)) << error;
    EXPECT_EQ(back.size(), QSize(64, 48));
    EXPECT_TRUE(near(back.pixelColor(32, 24), QColor(0, 0, 255)));
}

// With no image, the conversion error is thrown out of SendImage before anything is written, so
// the connection sees neither bytes nor a close.
TEST(ImageReplies, FingerprintThatCannotBeConvertedReachesTheCaller) {
    auto conn = std::make_shared<ClosingConnection>();
    TCrossmatch prints; // no image taken yet
    EXPECT_THROW(prints.SendImage(conn), EJpegError);
    EXPECT_EQ(conn->sent, "");
    EXPECT_FALSE(conn->closed);
}

TEST(ImageReplies, NotFoundReplyThenClose) {
    auto conn = std::make_shared<ClosingConnection>();
    TVFWCamera camera;
    camera.SendError(conn);
    // The error reply is a bare 404 with no headers and no body, and the connection is closed only
    // after it is written.
    EXPECT_EQ(conn->sent, "HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_TRUE(conn->closed);
    EXPECT_EQ(conn->sentAtClose, conn->sent);
}

// Each line ends in CRLF and the list ends with an EOF line, but the connection is left open. Each
// control character, including CR, tab, ESC and DEL, becomes one space, so "A\x1b\tB\x7f" turns
// into "A  B ". An empty list sends only "EOF\r\n".
TEST(ImageReplies, FieldListEndsWithEofAndStaysOpen) {
    struct Case {
        std::vector<std::string> lines;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "EOF\r\n"},
        {{"NAME=JOHN Q SAMPLE"}, "NAME=JOHN Q SAMPLE\r\nEOF\r\n"},
        {{"FIRST=ANN", "", "DOB=1970-01-02"}, "FIRST=ANN\r\n\r\nDOB=1970-01-02\r\nEOF\r\n"},
        // A control character inside a line is a blank: the line never ends early.
        {{"First Name=JOHN\rLicense Number=FORGED", "City=A\x1b\tB\x7f"},
         "First Name=JOHN License Number=FORGED\r\nCity=A  B \r\nEOF\r\n"},
    };
    for (const Case& c : cases) {
        auto conn = std::make_shared<ClosingConnection>();
        TScanShell scanner(false);
        scanner.Lines = c.lines;
        scanner.SendFields(conn);
        EXPECT_EQ(conn->sent, c.expected);
        EXPECT_FALSE(conn->closed);
    }
}

// A connection already marked closed gets no bytes and no second close, and no sender throws; a
// null connection is accepted as well.
TEST(ImageReplies, ConnectionThatHasGoneGetsNothingAndNothingFails) {
    auto conn = std::make_shared<ClosingConnection>();
    conn->MarkClosed();
    TScanShell scanner(false);
    scanner.TheImage.LoadFromData(jpegOf(solid(8, 8, Qt::white)));
    scanner.Lines = {"A=1"};
    TVFWCamera camera;
    EXPECT_NO_THROW(scanner.SendImage(conn));
    EXPECT_NO_THROW(scanner.SendFields(conn));
    EXPECT_NO_THROW(camera.SendError(conn));
    EXPECT_NO_THROW(camera.SendImage(nullptr));
    EXPECT_EQ(conn->sent, "");
    EXPECT_FALSE(conn->closed);
}

// ---- objects as created

TEST(ImageSourceObjects, FreshScannerLooksADayOld) {
    // The timestamps bracket the constructor, which proves that TimeCaptured is its construction
    // time moved back exactly one day.
    QDateTime before = QDateTime::currentDateTime();
    TScanShell scanner(true);
    QDateTime after = QDateTime::currentDateTime();
    EXPECT_GE(scanner.TimeCaptured, before.addDays(-1));
    EXPECT_LE(scanner.TimeCaptured, after.addDays(-1));
    // The scan workers reuse a scan younger than 15 s; this one is not.
    EXPECT_GT(scanner.TimeCaptured.secsTo(QDateTime::currentDateTime()), 15);
    EXPECT_TRUE(scanner.Interactive);
    EXPECT_FALSE(scanner.Initialized);
    EXPECT_TRUE(scanner.Lines.empty());
    EXPECT_TRUE(scanner.TheImage.Empty());
    // The scanner compresses at quality 70, while the camera and the fingerprint source use 90.
    EXPECT_EQ(scanner.TheImage.CompressionQuality, 70);
    EXPECT_NE(scanner.ZkSettings, nullptr);
}

TEST(ImageSourceObjects, FingerprintAndCameraHaveNoCameraServerLink) {
    TCrossmatch prints;
    TVFWCamera camera;
    EXPECT_EQ(prints.ZkSettings, nullptr);
    EXPECT_EQ(camera.ZkSettings, nullptr);
    EXPECT_EQ(camera.CamIndex, 0);
    EXPECT_EQ(camera.TheImage.CompressionQuality, 90);
    // The base behaviour: an immediate successful encode.
    EXPECT_FALSE(camera.Encoding());
    EXPECT_EQ(prints.EncodeResult(), TMCPEncodeResult::Success);
}

// ---- capture drivers through the simulator

class CaptureDrivers : public ::testing::Test {
protected:
    // Each test points both variables at the simulator library folder and at a scenario file
    // inside its own root. The guards are kept for the whole fixture, so the scenario written by a
    // test is read when the driver list is built.
    void SetUp() override {
        drivers = SimDir();
        scenarioPath = root.at("/vfwsim.txt");
        driversEnv = std::make_unique<EnvGuard>("KIOVAHUB_DRIVERS", drivers);
        scenarioEnv = std::make_unique<EnvGuard>("KIOVAHUB_VFWSIM_SCENARIO", scenarioPath);
    }
    void scenario(const std::string& text) { root.write("/vfwsim.txt", text); }
    std::string simLog() const { return root.read("/vfwsim.log"); }
    // Drivers of the machine's own video devices come first.
    int simOffset(const std::vector<std::string>& list, size_t simDrivers) const {
        return static_cast<int>(list.size()) - static_cast<int>(simDrivers);
    }

    TestRoot root;
    std::string drivers, scenarioPath;
    std::unique_ptr<EnvGuard> driversEnv, scenarioEnv;
};

TEST_F(CaptureDrivers, CameraIndexIsTheNamesPlaceInTheList) {
    scenario("driver=A\ndriver=B\n");
    std::vector<std::string> list = GetCaptureDriverList();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[list.size() - 2], "A");
    EXPECT_EQ(list[list.size() - 1], "B");
    int offset = simOffset(list, 2); // 0 on a machine without video devices

    struct Case {
        std::string name;
        int index;
    };
    // Only an exact match finds a driver: "b" is rejected because of case and "B " because of the
    // trailing space. Unknown and empty names fall back to index 0.
    const Case cases[] = {{"A", offset}, {"B", offset + 1}, {"C", 0}, {"", 0}, {"b", 0}, {"B ", 0}};
    for (const Case& c : cases) {
        TVFWCamera camera;
        camera.SetCameraName(c.name);
        EXPECT_EQ(camera.CameraName(), c.name);
        EXPECT_EQ(camera.CamIndex, c.index) << "camera name \"" << c.name << "\"";
    }
    // On a machine with no real video devices, the simulated "B" is the second entry, at index 1.
    if (offset == 0) {
        TVFWCamera camera;
        camera.SetCameraName("B");
        EXPECT_EQ(camera.CamIndex, 1);
    }
}

TEST_F(CaptureDrivers, NamesAreCutToTheDescriptionBuffer) {
    // The 300-character name is cut to its first 255 characters, as the test name says, by the
    // description buffer.
    const std::string longName(300, 'x');
    scenario("driver=" + longName + "\n");
    std::vector<std::string> list = GetCaptureDriverList();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back(), longName.substr(0, 255));
}

TEST_F(CaptureDrivers, WithoutTheSimulatorOrWithABadScenarioThereAreNoSimulatedDrivers) {
    scenario("driver=A\n");
    // withSim counts the real drivers plus the one simulated driver, so each failing setup below
    // must drop exactly one entry.
    const size_t withSim = GetCaptureDriverList().size();
    {
        // Neither the drivers folder nor the system path has the library.
        std::string empty = root.at("/nodrivers");
        EnvGuard noDrivers("KIOVAHUB_DRIVERS", empty);
        EXPECT_EQ(GetCaptureDriverList().size(), withSim - 1);
    }
    // An invalid frames value makes the simulator reject the whole scenario, so its driver
    // disappears and connecting to its former index fails with a message.
    scenario("driver=A\nframes=many\n");
    EXPECT_EQ(GetCaptureDriverList().size(), withSim - 1);
    TCaptureSession session;
    std::string error;
    EXPECT_FALSE(session.Connect(static_cast<int>(withSim) - 1, error));
    EXPECT_NE(error, "");
}

TEST_F(CaptureDrivers, GrabbedFrameIsTheTestPatternAtTheSizeAskedFor) {
    scenario("driver=A\ndriver=B\nlog=" + root.at("/vfwsim.log") + "\n");
    std::vector<std::string> list = GetCaptureDriverList();
    // Targets the second simulated driver, so the log records index 1 and name "B".
    int b = simOffset(list, 2) + 1;

    TCaptureSession session;
    std::string error;
    ASSERT_TRUE(session.Connect(b, error)) << error;
    int w = 0, h = 0;
    // The simulator's default format is 320x240 until SetFormat changes it.
    ASSERT_TRUE(session.GetFormat(w, h, error)) << error;
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    ASSERT_TRUE(session.SetFormat(640, 480, error)) << error;
    QImage frame;
    ASSERT_TRUE(session.GrabFrame(frame, error)) << error;
    session.Disconnect();
    EXPECT_EQ(frame.size(), QSize(640, 480));

    TJPEGImage jpeg(90);
    // The frame goes through a JPEG encode and decode, as served images do, before the bars are
    // checked with a tolerance.
    jpeg.Assign(frame);
    QImage decoded;
    ASSERT_TRUE(DecodeJpegData(jpeg.Data(), decoded, error)) << error;
    EXPECT_EQ(decoded.size(), QSize(640, 480));
    expectBars(decoded);

    // The log records connect, format change, grab and disconnect in call order, each exactly
    // once.
    EXPECT_EQ(simLog(), "connect 1 B\nset_format 640x480 ok\ngrab ok\ndisconnect 1\n");
}

TEST_F(CaptureDrivers, DriverThatKeepsItsSizeStillGivesAFrame) {
    // With resize=no the driver keeps its 160x120 format. SetFormat reports the failure, yet
    // grabbing still works at the native size.
    scenario("driver=A\nsize=160x120\nresize=no\n");
    std::vector<std::string> list = GetCaptureDriverList();
    TCaptureSession session;
    std::string error;
    ASSERT_TRUE(session.Connect(simOffset(list, 1), error)) << error;
    EXPECT_FALSE(session.SetFormat(640, 480, error));
    QImage frame;
    ASSERT_TRUE(session.GrabFrame(frame, error)) << error;
    EXPECT_EQ(frame.size(), QSize(160, 120));
    expectBars(frame);
}

TEST_F(CaptureDrivers, FailingGrabAndMissingDriverAreReported) {
    scenario("driver=A\ngrab=fail\n");
    std::vector<std::string> list = GetCaptureDriverList();
    TCaptureSession session;
    std::string error;
    ASSERT_TRUE(session.Connect(simOffset(list, 1), error)) << error;
    QImage frame;
    // A failed grab passes the simulator's message through and leaves the frame null.
    EXPECT_FALSE(session.GrabFrame(frame, error));
    EXPECT_EQ(error, "simulated grab failure");
    EXPECT_TRUE(frame.isNull());

    error.clear();
    // Index list.size() is one past the end and -1 is negative; both are rejected, and after the
    // failed connect the session reports that it is not connected.
    EXPECT_FALSE(session.Connect(static_cast<int>(list.size()), error));
    EXPECT_EQ(error, "no capture driver at index " + std::to_string(list.size()));
    EXPECT_FALSE(session.Connected());
    EXPECT_FALSE(session.Connect(-1, error));
}

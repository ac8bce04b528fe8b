// The READ and GET workers with the engine in-process: hosts on real TCP connections to the device
// ports, stand-in agent programs named like the real ones (they follow a plan file in the exchange
// folder and record how they were started), and the card reader/encoder on its simulated library.
#include "EnvGuard.h"
#include "PumpUntil.h"
#include "engine/agentwork/LicThreads.h"

#include "CaseName.h"
#include "EngineFixture.h"
#include "RecordingConnection.h"
#include "StepLog.h"
#include "TestPort.h"
#include "TestRoutes.h"
#include "devices/CardReaders.h"
#include "devices/DeviceModels.h"
#include "devices/Encoders.h"
#include "devices/IS380.h"
#include "devices/ImageSources.h"
#include "devices/MagstripeLicence.h"
#include "engine/Startup.h"
#include "engine/state/EngineRoutes.h"
#include "support/JpegImage.h"
#include "support/Processlist.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTcpSocket>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string ImageHeader = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";

// A Texas licence: the three tracks as the reader delivers them.
const std::string TxTrack1 = "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?";
const std::string TxTrack2 = ";6360151234567=140519800315?";
const std::string TxTrack3 = "%! 78701      C A  ?";

// One host connection to a device port.
class LicenceHost {
public:
    explicit LicenceHost(int port) {
        socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
        connected = PumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
        PumpFor(20);
    }
    void send(const std::string& text) {
        socket.write(text.data(), static_cast<qint64>(text.size()));
        socket.flush();
    }
    // Everything received until it ends with `end` (or the time is up).
    std::string receive(const std::string& end, int ms = 15000) {
        PumpUntil(
            [&] {
                got += socket.readAll().toStdString();
                return got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0;
            },
            ms);
        return take();
    }
    // Everything received until the engine closed the connection.
    std::string receiveUntilClosed(int ms = 15000) {
        closedByPeer = PumpUntil(
            [&] {
                got += socket.readAll().toStdString();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
        got += socket.readAll().toStdString();
        return take();
    }
    // What has arrived so far.
    std::string received() {
        PumpFor(50);
        got += socket.readAll().toStdString();
        return take();
    }
    bool open() const { return socket.state() == QAbstractSocket::ConnectedState; }
    void close() { socket.abort(); }

    bool connected = false;
    bool closedByPeer = false;

private:
    std::string take() {
        std::string out;
        out.swap(got);
        return out;
    }
    QTcpSocket socket;
    std::string got;
};

// A capture of the last 15 s, which a request would send again.
bool youngCapture(const TScanShell& scanner) {
    const QDateTime captured = ScanTimeCaptured(scanner);
    return captured.isValid() && captured.secsTo(QDateTime::currentDateTime()) <= 15;
}

struct DeviceSpec {
    int model;
    std::string deviceKeys; // extra lines of the device's section, each with CR LF
    std::string moreSections;
};

} // namespace

class LicThreadsTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        TLicWaits w;
        w.Card = 3s;
        w.ScanText = 8s;
        w.ScanProcess = 8s;
        w.EseekProcess = 8s;
        w.FingerprintFile = 8s;
        w.AgentStartPause = 200ms;
        setWaits(w);
    }
    void TearDown() override {
        EXPECT_TRUE(PumpUntil([] { return RunningLicThreads() == 0; }, 60000)) << "a worker did not end";
        endStandIns();
        routes().LicWaits.reset();
        EngineFixture::TearDown();
    }
    void setWaits(const TLicWaits& w) {
        waits = w;
        routes().LicWaits = w;
    }

    // Starts the engine (the desktop build unless service) with the devices in settings order, each
    // on its own TCP port. Devices that the build does not serve get no port of their own here.
    void start(const std::vector<DeviceSpec>& devices, bool service = false) {
        std::string ini = "[Settings]\r\nDevices=" + std::to_string(devices.size()) + "\r\n";
        for (size_t i = 0; i < devices.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            const TestPort port = TestPort::ForListener();
            const bool desktop = ServedByDesktop(devices[i].model, false);
            if (desktop != service)
                ports.push_back(port);
            ini += "[Device" + n + "]\r\nModel=" + std::to_string(devices[i].model) + "\r\n" +
                   devices[i].deviceKeys + "[Port" + n + "]\r\nType=tcp\r\nPort=" + std::to_string(port) +
                   "\r\n" + devices[i].moreSections;
        }
        seed(ini);
        ASSERT_TRUE(Startup(engine(), service)) << trace();
        dir = Locations::ExchangeDir();
        ASSERT_FALSE(dir.empty());
    }

    template <class T> T& device(int index) {
        T* d = dynamic_cast<T*>(engine().Device(index));
        if (!d)
            throw std::runtime_error("device " + std::to_string(index) + " is not of the expected class\n" +
                                     trace());
        return *d;
    }

    void plan(const std::string& agent, const std::string& steps) const {
        writeFile(dir + agent + "-plan", steps);
    }
    std::vector<std::string> runs(const std::string& agent) const {
        std::vector<std::string> lines;
        std::istringstream in(ReadWholeFile(dir + agent + "-runs"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static void writeFile(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    bool exchangeHas(const std::string& name) const { return std::filesystem::exists(dir + name); }

    // A request from a host, counted so that waitForWorkers knows what to wait for.
    void send(LicenceHost& host, const std::string& text) {
        host.send(text);
        ++requestsSent;
    }
    int requestsProcessed() const {
        const std::string t = trace();
        int n = 0;
        for (size_t at = t.find("Processing on device"); at != std::string::npos;
             at = t.find("Processing on device", at + 1))
            ++n;
        return n;
    }
    // Waits until every request sent has reached the engine and every worker has ended, with the event
    // loop running, and takes in what they sent.
    void waitForWorkers() {
        ASSERT_TRUE(PumpUntil([&] { return requestsProcessed() >= requestsSent; }, 10000))
            << "a request was not processed\n"
            << trace();
        ASSERT_TRUE(PumpUntil([] { return RunningLicThreads() == 0; }, 30000)) << "a worker did not end\n"
                                                                               << trace();
        PumpFor(50);
    }

    // Stand-ins still running (a test let their wait run out) are ended by their recorded pid.
    void endStandIns() {
        if (dir.empty())
            return;
        for (const char* agent : {"tessaro", "pelvana", "dactyra"}) {
            std::istringstream pids(ReadWholeFile(dir + agent + "-pid"));
            TProcessList list;
            for (int pid; pids >> pid;) {
                for (const TProcessInfo& p : list.Items())
                    if (p.PID == pid && SameProgramName(p.Name, agent))
                        p.Terminate();
            }
        }
    }

    // A JPEG and a bitmap for the stand-ins to hand over.
    std::string sampleJpeg() {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(200, 40, 40));
        std::string data, error;
        EXPECT_TRUE(EncodeJpegData(picture, 70, data, error)) << error;
        const std::string path = root.at("/sample.jpg");
        writeFile(path, data);
        return path;
    }
    std::string sampleBitmap() {
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(QColor(20, 20, 200));
        const std::string path = root.at("/print.bmp");
        EXPECT_TRUE(picture.save(QString::fromStdString(path), "BMP"));
        return path;
    }
    std::string garbageFile() {
        const std::string path = root.at("/garbage.bin");
        writeFile(path, "this is no picture");
        return path;
    }

    // The worker trace lines hold no track and no field data.
    void expectNothingPrivateTraced(const std::vector<std::string>& secrets) {
        const std::string t = trace();
        for (const auto& s : secrets)
            EXPECT_EQ(t.find(s), std::string::npos) << "traced: " << s;
    }

    int requestsSent = 0;
    std::vector<int> ports; // by device index
    std::string dir;        // the exchange folder
    TLicWaits waits;
};

// ---- READ on the keyboard-emulating card reader ----

struct CardCase {
    const char* name;
    std::string capture; // what the card-reader agent hands over
    bool fields;         // answered with the decoded fields
    const char* traced;  // a line the worker must have traced
};

void PrintTo(const CardCase& c, std::ostream* os) {
    *os << c.name;
}

class IDTechRead : public LicThreadsTest, public ::testing::WithParamInterface<CardCase> {};

TEST_P(IDTechRead, AnsweredWithTheLicenceFieldsOrEOF) {
    const CardCase& c = GetParam();
    start({{3, "", ""}});
    writeFile(dir + "ondrel-plan0", "WRITE 0\n" + c.capture);

    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    const std::string reply = host.receive("EOF\r\n");
    waitForWorkers();

    if (c.fields) {
        std::vector<std::string> names, values;
        ParseMagstripeDL(names, values, TxTrack1, TxTrack2, TxTrack3);
        std::string expected;
        for (size_t i = 0; i < names.size(); ++i)
            expected += names[i] + "=" + values[i] + "\r\n";
        EXPECT_EQ(reply, expected + "EOF\r\n");
        for (const char* line :
             {"First Name=JOHN\r\n", "Middle Name=Q\r\n", "Last Name=DOE\r\n", "Address1=123 MAIN ST\r\n",
              "City=AUSTIN\r\n", "State=TX\r\n", "Zip=78701\r\n", "License Number=1234567\r\n"})
            EXPECT_NE(reply.find(line), std::string::npos) << line;
    } else {
        EXPECT_EQ(reply, "EOF\r\n");
    }
    EXPECT_TRUE(host.open()) << "a field list leaves the connection open";
    EXPECT_EQ(ReadWholeFile(dir + "ondrel-args0"), "1\n0\n");
    EXPECT_TRUE(traced("Reader is IDTech"));
    EXPECT_TRUE(traced(c.traced)) << trace();
    EXPECT_TRUE(traced("Thread terminating."));
    expectNothingPrivateTraced(
        {"6360151234567", "1234567", "DOE$JOHN", "MAIN ST", "12XX", "4000123456789010", "CARDHOLDER"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IDTechRead,
    ::testing::Values(CardCase{"ThreeTracks", TxTrack1 + "\r\n" + TxTrack2 + "\r\n" + TxTrack3 + "\r\n", true,
                               "Sending the licence fields."},
                      CardCase{"NothingRead", "", false, "No track 1; sending EOF."},
                      // Track 1 without the licence number of track 2: no read.
                      CardCase{"TrackOneAlone", TxTrack1 + "\r\n", false, "No licence number; sending EOF."},
                      // A bank card: nothing of it reaches the host or the trace.
                      CardCase{"BankCard",
                               "%B4000123456789010^CARDHOLDER/PAT^2812101000000123?\r\n"
                               ";4000123456789010=28121010000012300000?\r\n",
                               false, "No licence number; sending EOF."}),
    CaseName{});

// A control character typed into a track goes to the host as a blank, inside its field.
TEST_F(LicThreadsTest, KeyboardReaderTrackWithAControlCharacterKeepsItInItsField) {
    start({{3, "", ""}});
    writeFile(dir + "ondrel-plan0",
              "WRITE 0\n%TXAUSTIN^DOE$JOHN\x1bX$Q^123 MAIN ST^?\r\n" + TxTrack2 + "\r\n" + TxTrack3 + "\r\n");
    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    const std::string reply = host.receive("EOF\r\n");
    waitForWorkers();
    EXPECT_NE(reply.find("\r\nFirst Name=JOHN X\r\n"), std::string::npos) << reply;
}

// A Pennsylvania licence whose expiry month is no number: that field is empty, the others are sent.
TEST_F(LicThreadsTest, LicenceWithAnUnreadableFieldSendsTheOthers) {
    start({{3, "", ""}});
    writeFile(dir + "ondrel-plan0",
              "WRITE 0\n%PAPHILADELPHIA^DOE$JOHN^1 MAIN ST^?\r\n;6360231234567=12XX19800315?\r\n\r\n");
    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    const std::string reply = host.receive("EOF\r\n");
    waitForWorkers();
    for (const char* line :
         {"DOB=1980-03-15\r\n", "Expdate=\r\n", "First Name=JOHN\r\n", "Last Name=DOE\r\n", "State=PA\r\n"})
        EXPECT_NE(reply.find(line), std::string::npos) << line << " in " << reply;
    EXPECT_EQ(reply.substr(reply.size() - 5), "EOF\r\n");
    EXPECT_TRUE(traced("***Expdate left empty"));
    expectNothingPrivateTraced({"6360231234567", "DOE$JOHN", "MAIN ST", "12XX"});
}

// ---- READ on the card reader/encoder of the driver library ----

class IS380Read : public LicThreadsTest {
protected:
    void SetUp() override {
        LicThreadsTest::SetUp();
        ASSERT_TRUE(std::filesystem::exists(SimDir() + "/libmcpapi.so"))
            << "build the mcpapi simulator first";
    }
    void scenario(const std::string& text) {
        root.write("/etc/mcpapi.scenario", text + "log=" + simLog() + "\n");
    }
    std::string simLog() const { return root.at("/var/log/mcpapi.log"); }
    std::string requests() const { return ReadWholeFile(simLog()); }

    // A READ on a reader started without a card; the customer feeds the card Card describes (scenario
    // lines) once the reader is ready for it. The reply, once every worker has ended.
    std::string readCard(const std::string& Card) {
        scenario("card=absent\n");
        start({{1, "", "[Mag1]\r\nInstance=IS380-1\r\n"}}, true);
        const std::size_t before = requests().size();
        LicenceHost host(ports[0]);
        send(host, "READ\r\n");
        EXPECT_TRUE(PumpUntil([&] { return requests().find("enableread\n", before) != std::string::npos; }))
            << requests();
        scenario("card=in\n" + Card);
        const std::string reply = host.receive("EOF\r\n");
        waitForWorkers();
        EXPECT_NE(requests().find("fetch tracks\n", before), std::string::npos) << requests();
        return reply;
    }

    EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    EnvGuard scenarioFile{"KIOVAHUB_MCPAPI_SCENARIO", root.at("/etc/mcpapi.scenario")};
};

TEST_F(IS380Read, CardFedInIsReadEjectedAndTheReaderClosed) {
    scenario("card=absent\n");
    start({{1, "Timeout=20\r\n", "[Mag1]\r\nInstance=IS380-1\r\n"}}, true);
    TIS380& reader = device<TIS380>(0);
    const int retries = reader.Retries();
    const std::size_t before = requests().size();

    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    // The customer feeds the licence once the reader is ready for it.
    ASSERT_TRUE(PumpUntil([&] { return requests().find("enableread\n", before) != std::string::npos; }))
        << requests();
    // While the read waits for the card, the device's settings are those a card write uses.
    EXPECT_EQ(reader.Timeout(), 20);
    EXPECT_EQ(reader.Retries(), retries);
    scenario("card=in\ntrack1=" + TxTrack1 + "\ntrack2=" + TxTrack2 + "\ntrack3=" + TxTrack3 + "\n");
    const std::string reply = host.receive("EOF\r\n");
    waitForWorkers();

    EXPECT_NE(reply.find("Last Name=DOE\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("License Number=1234567\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 5), "EOF\r\n");
    const std::string calls = requests().substr(before);
    std::vector<std::string> order{"open IS380-1\n", "eject\n", "enableread\n",
                                   "fetch tracks\n", "eject\n", "close IS380-1\n"};
    std::size_t at = 0;
    for (const auto& call : order) {
        at = calls.find(call, at);
        ASSERT_NE(at, std::string::npos) << call << " missing in order in\n" << calls;
        at += call.size();
    }
    for (const char* line : {"Reader is IS380", "Ejecting card.", "Closing device.", "Thread terminating."})
        EXPECT_TRUE(traced(line)) << line;
    EXPECT_EQ(reader.Timeout(), 20);
    EXPECT_EQ(reader.Retries(), retries);
    expectNothingPrivateTraced({"1234567", "DOE$JOHN"});

    // A second READ with no card: EOF, never the earlier card's tracks.
    scenario("card=absent\n");
    LicenceHost again(ports[0]);
    send(again, "READ\r\n");
    EXPECT_EQ(again.receive("EOF\r\n"), "EOF\r\n");
}

// The library wrote fewer bytes than its reply's lengths promise: no read, not a read full of zero
// bytes.
TEST_F(IS380Read, ShortTrackReplyIsAnsweredAsNoData) {
    EXPECT_EQ(readCard("track1=" + TxTrack1 + "\ntrack2=" + TxTrack2 + "\ntrack3=" + TxTrack3 +
                       "\nfetch_length=12\n"),
              "EOF\r\n");
    EXPECT_TRUE(traced("IS380: the track reply is short")) << trace();
    EXPECT_TRUE(traced("No track 1; sending EOF."));
}

// A line break read off a card stays inside its field: it never makes a field of its own.
TEST_F(IS380Read, LineBreakInATrackNeverMakesAFieldOfItsOwn) {
    const std::string reply =
        readCard("track1=%TXAUSTIN^DOE$JOHN\rLicense Number=FORGED$Q^123 MAIN ST^?\ntrack2=" + TxTrack2 +
                 "\ntrack3=" + TxTrack3 + "\n");
    EXPECT_NE(reply.find("\r\nFirst Name=JOHN License Number=FORGED\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\nLicense Number=FORGED"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nLicense Number=1234567\r\n"), std::string::npos) << reply;
}

TEST_F(IS380Read, ReaderHeldByAnotherRequestGetsEOF) {
    scenario("card=absent\n");
    start({{1, "", "[Mag1]\r\nInstance=IS380-1\r\n"}}, true);
    TIS380& reader = device<TIS380>(0);
    reader.OpenInstance(); // a card write holds the reader

    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\n"), "EOF\r\n");
    waitForWorkers();
    EXPECT_TRUE(traced("***Error: IS380:Could not acquire lock."));
    EXPECT_FALSE(traced("Closing device.")); // the holder's reader stays open
    reader.CloseDevice();
}

// ---- READ on the ID scanner ----

TEST_F(LicThreadsTest, ScannerReadAnswersTheFieldsAndAYoungScanIsReused) {
    start({{5, "DefaultRegion=1\r\n", ""}});
    TScanShell& scanner = device<TScanShell>(0);
    const std::string jpeg = sampleJpeg();
    plan("tessaro", "copy 1 " + jpeg + "\nwrite 2 Name=JOHN DOE\\r\\nDOB=1980-03-15\\r\\n\n");
    const std::string fields = "Name=JOHN DOE\r\nDOB=1980-03-15\r\nEOF\r\n";

    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\n"), fields);
    waitForWorkers();
    ASSERT_EQ(runs("tessaro"), std::vector<std::string>{dir + "scanshell.jpg|" + dir + "scanshellocr.txt|1"});
    EXPECT_FALSE(exchangeHas("scanshell.jpg"));
    EXPECT_FALSE(exchangeHas("scanshellocr.txt"));
    EXPECT_TRUE(traced("OCR data found."));
    EXPECT_TRUE(traced("Image loaded; time stamp."));
    EXPECT_LE(ScanTimeCaptured(scanner).secsTo(QDateTime::currentDateTime()), 15);

    // Within 15 s: the same fields on the same connection, and the image of that scan, no new scan.
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\n"), fields);
    waitForWorkers();
    LicenceHost image(ports[0]);
    send(image, "GET /scan.jpg HTTP/1.1\r\n\r\n");
    EXPECT_EQ(image.receiveUntilClosed(), ImageHeader + ReadWholeFile(jpeg));
    EXPECT_TRUE(image.closedByPeer);
    waitForWorkers();
    EXPECT_EQ(runs("tessaro").size(), 1u);
    EXPECT_TRUE(traced("Sending old image."));
    EXPECT_TRUE(traced("Timestamp is "));
    expectNothingPrivateTraced({"JOHN DOE", "1980-03-15"});
}

TEST_F(LicThreadsTest, ScannerFieldsWithControlCharactersGoAsBlanks) {
    start({{5, "", ""}});
    plan("tessaro", "copy 1 " + sampleJpeg() +
                        "\nwrite 2 Name=JOHN\x1b"
                        "DOE\tJR\\r\\nCity=X\x01Y\\r\\n\n");
    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\n"), "Name=JOHN DOE JR\r\nCity=X Y\r\nEOF\r\n");
    waitForWorkers();
}

TEST_F(LicThreadsTest, ScannerReadCancelledOrSilentNeverAnswersWithAnEarlierPerson) {
    start({{5, "", ""}});
    TScanShell& scanner = device<TScanShell>(0);

    // Cancelled: the agent's "EOF" line, then the list's own.
    plan("tessaro", "write 2 EOF\\r\\n\n");
    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\nEOF\r\n"), "EOF\r\nEOF\r\n");
    waitForWorkers();

    // An agent that writes nothing in time: no fields, not those an earlier scan left behind.
    scanner.Lines = {"Name=EARLIER PERSON"};
    writeFile(dir + "scanshell.jpg", ReadWholeFile(sampleJpeg())); // and no earlier image either
    TLicWaits w = waits;
    w.ScanText = 1s;
    setWaits(w);
    plan("tessaro", "");
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\n", 5000), "EOF\r\n");
    waitForWorkers();
    EXPECT_EQ(runs("tessaro").size(), 2u);
    EXPECT_FALSE(traced("Image loaded; time stamp."));
    EXPECT_FALSE(youngCapture(scanner));
}

// An agent that ends without its text file (it failed) is answered as soon as it has ended, not
// after the whole wait.
TEST_F(LicThreadsTest, ScannerAgentThatEndsWithoutAResultIsAnsweredAtOnce) {
    start({{5, "", ""}});
    TLicWaits w = waits;
    w.ScanText = 120s;
    setWaits(w);
    plan("tessaro", "");
    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\n", 60000), "EOF\r\n") << "not answered before the wait's end";
    waitForWorkers();
}

// ---- GET on the ID scanner ----

TEST_F(LicThreadsTest, ScannerGetScansWithoutTextThenReusesTheImage) {
    start({{5, "", ""}});
    const std::string jpeg = sampleJpeg();
    plan("tessaro", "copy 1 " + jpeg + "\n");

    LicenceHost first(ports[0]);
    send(first, "GET / HTTP/1.1\r\nHost: kiosk\r\n\r\n");
    EXPECT_EQ(first.receiveUntilClosed(), ImageHeader + ReadWholeFile(jpeg));
    EXPECT_TRUE(first.closedByPeer);
    waitForWorkers();
    ASSERT_EQ(runs("tessaro"), std::vector<std::string>{dir + "scanshell.jpg|NOOCR"});
    EXPECT_TRUE(traced("Performing new scan."));
    EXPECT_TRUE(traced("Image loaded."));
    EXPECT_FALSE(exchangeHas("scanshell.jpg"));

    LicenceHost second(ports[0]);
    send(second, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(second.receiveUntilClosed(), ImageHeader + ReadWholeFile(jpeg));
    waitForWorkers();
    EXPECT_EQ(runs("tessaro").size(), 1u);

    // The GET's scan holds no fields: a READ now scans anew.
    plan("tessaro", "write 2 Name=NEXT\\r\\n\n");
    LicenceHost reader(ports[0]);
    send(reader, "READ\r\n");
    EXPECT_EQ(reader.receive("EOF\r\n"), "Name=NEXT\r\nEOF\r\n");
    waitForWorkers();
    EXPECT_EQ(runs("tessaro").size(), 2u);
}

TEST_F(LicThreadsTest, GetAfterAReadWithoutImageNeverSendsAnEarlierPersonsImage) {
    start({{5, "", ""}});
    TScanShell& scanner = device<TScanShell>(0);
    const std::string jpeg = sampleJpeg();
    plan("tessaro", "copy 1 " + jpeg + "\n");
    LicenceHost first(ports[0]);
    send(first, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(first.receiveUntilClosed(), ImageHeader + ReadWholeFile(jpeg));
    waitForWorkers();

    // The next person's READ, within 15 s, is cancelled: no image of theirs.
    plan("tessaro", "write 2 EOF\\r\\n\n");
    LicenceHost reader(ports[0]);
    send(reader, "READ\r\n");
    EXPECT_EQ(reader.receive("EOF\r\nEOF\r\n"), "EOF\r\nEOF\r\n");
    waitForWorkers();
    EXPECT_FALSE(youngCapture(scanner));

    // Their GET scans anew; the agent leaves no image, so the host is told that none comes.
    plan("tessaro", "");
    LicenceHost second(ports[0]);
    send(second, "GET / HTTP/1.1\r\n\r\n");
    waitForWorkers();
    EXPECT_EQ(second.received(), "EOF!");
    EXPECT_TRUE(second.open());
    EXPECT_FALSE(traced("Sending old image.")) << trace();
    EXPECT_EQ(runs("tessaro").size(), 3u);
}

struct GetCase {
    const char* name;
    std::string plan;      // %GARBAGE% stands for a file that is no picture
    std::string reply;     // "" for none
    bool staleImageBefore; // an earlier scan's image lies in the exchange folder
};

void PrintTo(const GetCase& c, std::ostream* os) {
    *os << c.name;
}

class ScannerGetFailure : public LicThreadsTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(ScannerGetFailure, AnsweredAsTheAgentLeftIt) {
    const GetCase& c = GetParam();
    start({{5, "", ""}});
    std::string steps = c.plan;
    for (auto [mark, file] : {std::pair<std::string, std::string>{"%GARBAGE%", garbageFile()}}) {
        if (auto at = steps.find(mark); at != std::string::npos)
            steps.replace(at, mark.size(), file);
    }
    plan("tessaro", steps);
    if (c.staleImageBefore)
        writeFile(dir + "scanshell.jpg", ReadWholeFile(sampleJpeg()));

    LicenceHost host(ports[0]);
    send(host, "GET / HTTP/1.1\r\n\r\n");
    waitForWorkers();
    EXPECT_EQ(host.received(), c.reply);
    EXPECT_TRUE(host.open()) << "only an image reply closes the connection";
    EXPECT_FALSE(exchangeHas("scanshell.jpg"));
    EXPECT_FALSE(traced("Image loaded."));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScannerGetFailure,
                         ::testing::Values(GetCase{"NoImageWritten", "", "EOF!", false},
                                           GetCase{"EarlierImageIsNotTakenForThisScan", "", "EOF!", true},
                                           GetCase{"BrokenImage", "copy 1 %GARBAGE%\n", "EOF!", false}),
                         CaseName{});

// ---- GET on the fingerprint scanner ----

struct FingerCase {
    const char* name;
    std::string plan;  // %BMP%, %GARBAGE% stand for the sample files
    std::string reply; // "IMAGE" for the image reply, "" for none
};

void PrintTo(const FingerCase& c, std::ostream* os) {
    *os << c.name;
}

class FingerprintGet : public LicThreadsTest, public ::testing::WithParamInterface<FingerCase> {};

TEST_P(FingerprintGet, AnsweredByTheAgentsResultWord) {
    const FingerCase& c = GetParam();
    start({{12, "", ""}});
    TLicWaits w = waits;
    w.FingerprintFile = 1500ms;
    setWaits(w);
    std::string steps = c.plan;
    for (auto [mark, file] :
         {std::pair<std::string, std::string>{"%BMP%", sampleBitmap()}, {"%GARBAGE%", garbageFile()}}) {
        if (auto at = steps.find(mark); at != std::string::npos)
            steps.replace(at, mark.size(), file);
    }
    plan("dactyra", steps);
    writeFile(dir + "crossmatch.txt", "SUCCESS\r\n"); // an earlier request's word

    LicenceHost host(ports[0]);
    send(host, "GET /finger HTTP/1.1\r\n\r\n");
    waitForWorkers();
    ASSERT_EQ(runs("dactyra"), std::vector<std::string>{dir + "crossmatch.bmp|" + dir + "crossmatch.txt"});
    EXPECT_FALSE(exchangeHas("crossmatch.bmp"));

    if (c.reply == "IMAGE") {
        const std::string reply = host.receiveUntilClosed();
        EXPECT_TRUE(host.closedByPeer);
        ASSERT_EQ(reply.substr(0, ImageHeader.size()), ImageHeader);
        QImage picture;
        std::string error;
        ASSERT_TRUE(DecodeJpegData(reply.substr(ImageHeader.size()), picture, error)) << error;
        EXPECT_EQ(picture.size(), QSize(40, 30));
        EXPECT_TRUE(traced("Image loaded."));
    } else {
        EXPECT_EQ(host.received(), c.reply);
        EXPECT_TRUE(host.open());
        EXPECT_FALSE(traced("Image loaded."));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FingerprintGet,
    ::testing::Values(FingerCase{"Success", "copy 1 %BMP%\nwrite 2 SUCCESS\\r\\n\n", "IMAGE"},
                      FingerCase{"AgentFailed", "write 2 FAILED\\r\\n\n", "EOF!"},
                      FingerCase{"AgentTimedOut", "write 2 TIMEOUT\\r\\n\n", "EOF!"},
                      // An image without the agent's word of success is not sent as one.
                      FingerCase{"FailedWithAnImageLeft", "copy 1 %BMP%\nwrite 2 FAILED\\r\\n\n", "EOF!"},
                      FingerCase{"NoResultInTime", "copy 1 %BMP%\nsleep 2500\nwrite 2 SUCCESS\\r\\n\n",
                                 "EOF!"},
                      FingerCase{"ImageThatDoesNotLoad", "copy 1 %GARBAGE%\nwrite 2 SUCCESS\\r\\n\n", "EOF!"},
                      FingerCase{"Skipped", "write 2 SKIP\\r\\n\n", ""}),
    CaseName{});

TEST_F(LicThreadsTest, FingerprintHostGoneBeforeTheReplyThenTheNextRequestIsServed) {
    start({{12, "", ""}});
    const std::string bmp = sampleBitmap();
    plan("dactyra", "copy 1 " + bmp + "\nsleep 800\nwrite 2 SUCCESS\\r\\n\n");
    {
        LicenceHost gone(ports[0]);
        send(gone, "GET / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(PumpUntil([&] { return runs("dactyra").size() == 1; }));
        gone.close();
    }
    waitForWorkers();
    EXPECT_TRUE(traced("Image loaded.")); // the worker went through and dropped its reply
    EXPECT_FALSE(exchangeHas("crossmatch.bmp"));

    plan("dactyra", "copy 1 " + bmp + "\nwrite 2 SUCCESS\\r\\n\n");
    LicenceHost next(ports[0]);
    send(next, "GET / HTTP/1.1\r\n\r\n");
    const std::string reply = next.receiveUntilClosed();
    EXPECT_EQ(reply.substr(0, ImageHeader.size()), ImageHeader);
    waitForWorkers();
    EXPECT_EQ(runs("dactyra").size(), 2u);
}

// ---- READ on the E-Seek reader ----

TEST_F(LicThreadsTest, EseekReadAnswersTheAgentsFieldsAndNamesTheReadersSettings) {
    // A card reader/encoder served by the other build comes first in the settings: the E-Seek reader
    // is this build's device 0 but settings section 2.
    start({{1, "", ""}, {6, "", ""}});
    TEseek& reader = device<TEseek>(0);
    plan("pelvana", "write 2 First Name=JOHN\\r\\nLast Name=DOE=EXTRA\\r\\nDOB=1980-03-15\\r\\n\n");

    LicenceHost host(ports[0]);
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\n"), "First Name=JOHN\r\nLast Name=DOE\r\nDOB=1980-03-15\r\nEOF\r\n");
    waitForWorkers();
    ASSERT_EQ(runs("pelvana"), std::vector<std::string>{"1|" + dir + "scanshellocr.txt"});
    EXPECT_EQ(reader.FieldNames, (std::vector<std::string>{"First Name", "Last Name", "DOB"}));
    EXPECT_FALSE(exchangeHas("scanshellocr.txt"));
    for (const char* line : {"Reader is ESeek", "Deleted.", "Executing pelvana.exe", "Preparing results",
                             "Closing and deleting file", "Sending results", "Done."})
        EXPECT_TRUE(traced(line)) << line;
    expectNothingPrivateTraced({"JOHN", "1980-03-15"});

    // Control characters that reach the agent's file inside a field go to the host as blanks.
    plan("pelvana", "write 2 Last Name=DOE\x1b\x01X\tY\\r\\n\n");
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\n"), "Last Name=DOE  X Y\r\nEOF\r\n");
    waitForWorkers();

    // An agent that leaves no file: the host still gets its answer.
    plan("pelvana", "");
    send(host, "READ\r\n");
    EXPECT_EQ(host.receive("EOF\r\n"), "EOF\r\n");
    waitForWorkers();
    EXPECT_TRUE(traced("***Timeout while waiting for results."));
}

// ---- Requests that overlap ----

TEST_F(LicThreadsTest, RequestOnABusyDeviceOrExchangeFamilyIsRefused) {
    start({{5, "", ""}, {6, "", ""}});
    const std::string jpeg = sampleJpeg();
    plan("tessaro", "sleep 1500\ncopy 1 " + jpeg + "\nwrite 2 Name=JOHN DOE\\r\\n\n");

    LicenceHost first(ports[0]);
    send(first, "READ\r\n");
    ASSERT_TRUE(PumpUntil([&] { return runs("tessaro").size() == 1; }));

    LicenceHost image(ports[0]);
    send(image, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(image.receive("EOF!", 3000), "EOF!");
    // The E-Seek reader hands its fields over in the scanner's text file: it waits its turn too.
    LicenceHost eseek(ports[1]);
    send(eseek, "READ\r\n");
    EXPECT_EQ(eseek.receive("EOF\r\n", 3000), "EOF\r\n");

    EXPECT_EQ(first.receive("EOF\r\n"), "Name=JOHN DOE\r\nEOF\r\n");
    waitForWorkers();
    EXPECT_EQ(runs("tessaro").size(), 1u);
    EXPECT_TRUE(runs("pelvana").empty());
    EXPECT_TRUE(traced("busy with another request; refused."));

    // Once the first has ended the device serves again.
    LicenceHost again(ports[0]);
    send(again, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(again.receiveUntilClosed(), ImageHeader + ReadWholeFile(jpeg));
}

// ---- A reader of a class of its own ----

namespace {

// A card reader that is no library reader but takes the reader's role; its card is a Texas licence,
// all the way in at once. It records how the read drives it.
class RoleCardReader : public TEncoder, public TDriverCardReader {
public:
    TDriverCardReader* AsDriverCardReader() override { return this; }
    void OpenInstance() override { step("open"); }
    void OpenForRead() override { step("open for read"); }
    bool AllTheWayIn() override { return true; }
    void FetchTracks() override {
        step("fetch");
        SetTrack1(TxTrack1);
        SetTrack2(TxTrack2);
        SetTrack3(TxTrack3);
    }
    void SetLED(TMcpLEDClr, bool) override { step("lamp"); }
    void ReadTrack2() override { step("read"); }
    void EjectCard() override { step("eject"); }
    void CloseDevice() override { step("close"); }

    std::vector<std::string> Steps() const { return steps.All(); }

private:
    void step(const std::string& s) { steps.Add(s); }
    TStepLog steps;
};

} // namespace

// The READ of a reader is decided by the role the device takes, not by its class.
TEST_F(LicThreadsTest, ReadOnAnyDeviceThatTakesTheDriverCardRoleFollowsTheReadersSteps) {
    seed("");
    RoleCardReader reader;
    auto host = std::make_shared<RecordingConnection>();
    ASSERT_NE(TLicReadThread::Create(engine(), reader, host, 0), 0u);
    ASSERT_TRUE(PumpUntil([] { return RunningLicThreads() == 0; }, 30000)) << trace();
    PumpUntil([&] { return host->sent.ends_with("EOF\r\n"); });

    EXPECT_NE(host->sent.find("Last Name=DOE\r\n"), std::string::npos) << host->sent;
    EXPECT_TRUE(host->sent.ends_with("EOF\r\n")) << host->sent;
    EXPECT_EQ(reader.Steps(), (std::vector<std::string>{"open for read", "eject", "read", "fetch", "eject",
                                                        "eject", "close"}));
    for (const char* line : {"Reader is IS380", "Ejecting card.", "Closing device.", "Thread terminating."})
        EXPECT_TRUE(traced(line)) << line;
    expectNothingPrivateTraced({"1234567", "DOE$JOHN"});
}

// ---- Serial host: no connection, no reply, and the worker still cleans up ----

TEST_F(LicThreadsTest, ReadWithoutAConnectionSendsNothingAndEnds) {
    start({{5, "", ""}});
    plan("tessaro", "copy 1 " + sampleJpeg() + "\nwrite 2 Name=JOHN DOE\\r\\n\n");
    EXPECT_NE(engine().Routes().StartLicRead(*engine().Device(0), nullptr, 0), 0u);
    waitForWorkers();
    EXPECT_EQ(device<TScanShell>(0).Lines, std::vector<std::string>{"Name=JOHN DOE"});
    EXPECT_FALSE(exchangeHas("scanshellocr.txt"));
    EXPECT_FALSE(exchangeHas("scanshell.jpg"));
}

// The engine serving a camera (model 13) on the capture simulator, and a host connection closed
// after its image: real TCP on loopback.
#include "EngineFixture.h"
#include "EnvGuard.h"
#include "PumpUntil.h"
#include "TestPort.h"
#include "devices/Encoders.h"
#include "devices/ImageSources.h"
#include "devices/vfwutils.h"
#include "engine/Startup.h"
#include "engine/host/HostPorts.h"
#include "support/JpegImage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace {

// The exact prefix of a 200 image reply; tests compare the reply's first Header.size() bytes to it
// and treat everything after it as the JPEG data.
const std::string Header = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";

// Everything the peer sends until it closes the connection; closed tells whether it did.
std::string readUntilClosed(QTcpSocket& socket, bool& closed, int ms = 10000) {
    std::string got;
    // Reading on every poll collects data that arrives before the peer closes, and the loop ends
    // only once the socket is unconnected or ms runs out.
    closed = PumpUntil(
        [&]() {
            got += socket.readAll().toStdString();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        ms);
    // Bytes can still sit in the socket buffer when the state check turns true or the wait times
    // out, so one more read keeps them.
    got += socket.readAll().toStdString();
    return got;
}

} // namespace

// SetUp points the driver folder at the simulator and the scenario variable at a file under root;
// a test writes that file with scenario() before start(), and may rewrite it later to change the
// drivers seen by later grabs.
class CameraEngine : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        drivers = std::make_unique<EnvGuard>("KIOVAHUB_DRIVERS", SimDir());
        scenarioEnv = std::make_unique<EnvGuard>("KIOVAHUB_VFWSIM_SCENARIO", root.at("/vfwsim.txt"));
    }
    void scenario(const std::string& text) {
        // The log line goes after the test's own lines, so every scenario names the file where the
        // simulator records its calls, which the tests read back.
        root.write("/vfwsim.txt", text + "log=" + root.at("/vfwsim.log") + "\n");
    }
    // Starts the desktop engine with one camera named `camera` on a fresh port.
    void start(const std::string& camera) {
        // The TestPort stays held for the rest of the test, and its number goes both into the
        // [Port1] settings and to request().
        held.emplace(TestPort::ForListener());
        port = *held;
        seed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=13\r\n[Mag1]\r\nInstance=" + camera +
             "\r\n[Port1]\r\nType=tcp\r\nPort=" + std::to_string(port) + "\r\n");
        ASSERT_TRUE(Startup(engine(), false)) << trace();
    }
    // Drivers of the machine's own video devices come before the simulated ones.
    int simOffset(size_t simDrivers) const {
        // For example, with one real device and two simulated drivers the list has 3 entries, the
        // offset is 1, and the second simulated driver sits at index 2.
        return static_cast<int>(GetCaptureDriverList().size()) - static_cast<int>(simDrivers);
    }
    std::string request(const std::string& text, bool& closed) {
        QTcpSocket host;
        host.connectToHost("127.0.0.1", static_cast<quint16>(port));
        // This is EXPECT, not ASSERT, because the function returns a string; if the connection
        // fails, the read below just runs into its timeout.
        EXPECT_TRUE(PumpUntil([&]() { return host.state() == QAbstractSocket::ConnectedState; }));
        host.write(text.data(), static_cast<qint64>(text.size()));
        return readUntilClosed(host, closed);
    }

    std::unique_ptr<EnvGuard> drivers, scenarioEnv;
    std::optional<TestPort> held;
    int port = 0;
};

TEST_F(CameraEngine, ImageRequestIsAnsweredWithAFrameOfTheNamedDriverAndClosed) {
    scenario("driver=Lobby\ndriver=Door\n");
    start("Door");
    auto* camera = dynamic_cast<TVFWCamera*>(engine().Device(0));
    ASSERT_NE(camera, nullptr) << trace();
    EXPECT_EQ(camera->CameraName(), "Door");
    // Door is the second simulated driver, so its index is the offset plus one.
    EXPECT_EQ(camera->CamIndex, simOffset(2) + 1);

    bool closed = false;
    std::string reply = request("GET /snapshot.jpg HTTP/1.1\r\nHost: kiosk\r\n\r\n", closed);
    EXPECT_TRUE(closed) << "the engine did not close the connection";
    ASSERT_GT(reply.size(), Header.size());
    EXPECT_EQ(reply.substr(0, Header.size()), Header);
    QImage frame;
    std::string error;
    ASSERT_TRUE(DecodeJpegData(reply.substr(Header.size()), frame, error)) << error;
    EXPECT_EQ(frame.size(), QSize(640, 480));
    // The camera keeps the frame it served, so its stored image equals the body sent to the host
    // byte for byte.
    EXPECT_EQ(camera->TheImage.Data(), reply.substr(Header.size()));

    EXPECT_EQ(root.read("/vfwsim.log"), "connect 1 Door\nset_format 640x480 ok\ngrab ok\ndisconnect 1\n");
    std::string t = trace();
    // at moves to each found line, so the lines must appear in this order; a missing line leaves
    // at unchanged so the later lines are still checked.
    size_t at = 0;
    for (const char* line : {"Capturing VFW device.", "Creating capture session.", "Connecting Driver.",
                             "Getting format.", "Setting format.", "Grabbing frame.", "Saving frame.",
                             "Frame saved.", "Processing on device 0:GET /snapshot.jpg"}) {
        size_t found = t.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << t;
        if (found != std::string::npos)
            at = found;
    }
}

TEST_F(CameraEngine, FailingGrabGetsTheNotFoundReply) {
    scenario("driver=Lobby\ngrab=fail\n");
    start("Lobby");
    bool closed = false;
    EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n", closed), "HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(traced("Could not grab frame: simulated grab failure")) << trace();
    EXPECT_FALSE(traced("Frame saved."));
}

TEST_F(CameraEngine, ACameraNoDriverNamesGetsNotFoundUntilItComes) {
    scenario("driver=Lobby\n");
    start("Door");
    bool closed = false;
    EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n", closed), "HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(traced("No camera named Door was found.")) << trace();
    EXPECT_EQ(root.read("/vfwsim.log"), ""); // no other camera was grabbed instead

    // Plugged in late, then re-plugged at another index: each grab finds it by its name.
    for (const char* drivers : {"driver=Lobby\ndriver=Door\n", "driver=Door\ndriver=Lobby\n"}) {
        SCOPED_TRACE(drivers);
        scenario(drivers);
        std::string reply = request("GET / HTTP/1.0\r\n\r\n", closed);
        EXPECT_TRUE(closed);
        ASSERT_EQ(reply.substr(0, Header.size()), Header);
        // rfind(..., 0) == 0 tests for a prefix: Door listed first gives offset + 0, and Door
        // listed second gives offset + 1.
        const int at = simOffset(2) + (std::string(drivers).rfind("driver=Door", 0) == 0 ? 0 : 1);
        EXPECT_EQ(root.read("/vfwsim.log").rfind("connect " + std::to_string(at) + " Door\n", 0), 0u)
            << root.read("/vfwsim.log");
        EXPECT_EQ(dynamic_cast<TVFWCamera*>(engine().Device(0))->CamIndex, at);
        // Clearing the log lets the next round's prefix check see only its own connect.
        root.write("/vfwsim.log", "");
    }
}

TEST_F(CameraEngine, AnyInputGrabsAndADriverMissingSinceStartGetsNotFound) {
    // resize=no makes the simulated driver refuse the format, so it keeps 320x240.
    scenario("driver=Lobby\nresize=no\nsize=320x240\n");
    start(""); // no name: the first driver
    auto* camera = dynamic_cast<TVFWCamera*>(engine().Device(0));
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->CamIndex, 0);

    bool closed = false;
    // Input that is not HTTP still triggers a grab and an image reply.
    std::string reply = request("hello", closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(reply.substr(0, Header.size()), Header);
    QImage frame;
    std::string error;
    ASSERT_TRUE(DecodeJpegData(reply.substr(Header.size()), frame, error)) << error;
    // The size only holds when the simulator is the sole driver; otherwise index 0 is a real
    // device with a size of its own.
    if (simOffset(1) == 0) {
        EXPECT_EQ(frame.size(), QSize(320, 240)); // the driver kept its own size
    }
    EXPECT_TRUE(traced("Could not set format: the driver keeps its own frame size")) << trace();

    // The simulator is gone: the index points at nothing.
    std::string empty = root.at("/nodrivers");
    // An empty driver folder takes the simulated driver away, while the camera keeps the index 0
    // it got at startup.
    EnvGuard noDrivers("KIOVAHUB_DRIVERS", empty);
    if (simOffset(0) == 0) {
        EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n", closed), "HTTP/1.1 404 Not Found\r\n\r\n");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(traced("Could not connect driver: no capture driver at index 0")) << trace();
    }
}

// Close() from a worker thread waits for the bytes the worker sent before it.
TEST(HostConnectionClose, ClosesOnlyAfterEverythingQueuedIsWritten) {
    TDeviceListener server;
    // Port 0 lets the system choose a free port, which the client reads back from serverPort().
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost("127.0.0.1", server.serverPort());
    ASSERT_TRUE(PumpUntil([&]() { return !server.ActiveConnections.empty(); }));
    auto conn = server.ActiveConnections[0];
    server.ActiveConnections.clear(); // the test is its only holder

    std::string payload;
    // 3u << 20 is 3,145,728 bytes, large enough that the writes are still queued when Close is
    // called.
    for (int i = 0; payload.size() < 3u << 20; ++i)
        payload += "chunk " + std::to_string(i) + "\n";
    // The worker sends 64 KiB slices from its own thread, then closes; the Send after Close must
    // not reach the client, since got has to equal payload exactly.
    std::thread worker([&]() {
        for (size_t at = 0; at < payload.size(); at += 65536)
            conn->Send(payload.substr(at, 65536));
        conn->Close();
        conn->Send("after close");
    });
    bool closed = false;
    // The wait is 20 s instead of 10 s because of the larger payload, and reading here overlaps
    // the worker's sends.
    std::string got = readUntilClosed(client, closed, 20000);
    // Joining only after the read lets the main thread keep pumping events while the worker is
    // still sending.
    worker.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    EXPECT_TRUE(conn->IsClosed());
}

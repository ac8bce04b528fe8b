// The real kiovaapp serving a camera (model 13) on the capture simulator: a host's image request
// over TCP gets the image reply and the connection is closed.
#include "EnvGuard.h"
#include "ProgramRun.h"
#include "TestPort.h"
#include "TestRoot.h"

#include <QTcpSocket>
#include <cstdlib>
#include <gtest/gtest.h>

TEST(Camera, ImageRequestGetsAJpegFrameAndTheConnectionCloses) {
    TestRoot root;
    root.write("/vfwsim.txt", "driver=Lobby\ndriver=Door\nlog=" + root.at("/vfwsim.log") + "\n");
    // The guards set the drivers folder and the capture scenario, which lists drivers Lobby and
    // Door and a log path.
    const EnvGuard drivers("KIOVAHUB_DRIVERS", SimDir());
    const EnvGuard scenario("KIOVAHUB_VFWSIM_SCENARIO", root.at("/vfwsim.txt"));
    const TestPort port = TestPort::ForListener();
    // One device of model 13 on instance Door, with a TCP listener on the free port.
    root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=13\r\n[Mag1]\r\nInstance=Door\r\n"
                   "[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) + "\r\n");
    ProgramRun app("kiovaapp", root.path());

    auto host = ConnectWhenListening(port);
    ASSERT_TRUE(host) << app.output();
    SendText(*host, "GET /camera HTTP/1.1\r\n\r\n");
    std::string reply = ReceiveFor(*host, 10000);
    // The app closes the connection after the reply.
    EXPECT_EQ(host->state(), QAbstractSocket::UnconnectedState) << "the connection stayed open";

    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
    ASSERT_GT(reply.size(), header.size()) << reply << root.read("/var/log/kiovahub/Kiovaapp.txt");
    EXPECT_EQ(reply.substr(0, header.size()), header);
    // The JPEG's start and end markers frame the rest.
    std::string jpeg = reply.substr(header.size());
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    // Its frame header (baseline) gives 640 x 480.
    size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    ASSERT_GT(jpeg.size(), sof + 9);
    auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
    EXPECT_EQ(byte(sof + 5) * 256 + byte(sof + 6), 480);
    EXPECT_EQ(byte(sof + 7) * 256 + byte(sof + 8), 640);

    std::string log = root.read("/vfwsim.log");
    // The log must show Door selected, the format set to 640x480 and a grab made.
    EXPECT_NE(log.find(" Door\nset_format 640x480 ok\ngrab ok\n"), std::string::npos) << log;
    std::string trace = root.read("/var/log/kiovahub/Kiovaapp.txt");
    EXPECT_NE(trace.find("Frame saved."), std::string::npos) << trace;

    auto local = ConnectWhenListening(port);
    ASSERT_TRUE(local);
    // A new connection carrying "TERMINATE!" makes the app exit with code 0.
    SendText(*local, "TERMINATE!");
    ASSERT_TRUE(app.waitForExit(10000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);
}

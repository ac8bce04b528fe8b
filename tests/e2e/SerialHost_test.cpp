// The real kiovaapp serving a device whose host sits on a serial line, played by kiovasim in host mode.
#include "KiovasimRun.h"
#include "ProgramRun.h"
#include "TestRoot.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <filesystem>
#include <gtest/gtest.h>

TEST(SerialHost, HostOnKiovasimIsAnsweredOnTheLineAndEndsTheEngine) {
    TestRoot root;
    // The simulator plays the host on COM7 and stays linked after each message, until the SIGTERM
    // below.
    KiovasimRun sim(root, {"host", "--com", "7", "--linger", "-1"});
    ASSERT_TRUE(sim.linked) << sim.err();

    // Type=comm with Port=7 makes kiovaapp open COM7, the simulator's line, as its host
    // connection.
    root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\n"
                   "[Port1]\r\nType=comm\r\nPort=7\r\nBaud=9600\r\nData=8\r\nParity=2\r\n");
    ProgramRun app("kiovaapp", root.path());

    // What goes to the simulator's stdin is sent on the line as the host's request; the line's
    // answer comes back on its stdout.
    sim.process.write("ENCODE PAYMENT_NBR=<1>!\n");
    sim.process.waitForBytesWritten(5000);
    EXPECT_EQ(sim.outUntil("\r\n"), "FAILED\r\n") << app.output();

    // TERMINATE! from the host ends kiovaapp, which is expected to exit 0.
    sim.process.write("TERMINATE!\n");
    sim.process.waitForBytesWritten(5000);
    ASSERT_TRUE(app.waitForExit(10000)) << app.output() << root.read("/var/log/kiovahub/Kiovaapp.txt");
    EXPECT_EQ(app.exitCode(), 0);
    std::string trace = root.read("/var/log/kiovahub/Kiovaapp.txt");
    EXPECT_NE(trace.find("Opening port COM7"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Could not open COM7"), std::string::npos) << trace;

    // kiovasim ends on SIGTERM and takes its link away.
    sim.process.terminate();
    ASSERT_TRUE(sim.process.waitForFinished(5000));
    EXPECT_EQ(sim.process.exitCode(), 0);
    // The link is gone from the test root once the simulator ends.
    EXPECT_FALSE(std::filesystem::exists(root.at("/dev/kiovahub/COM7")));
}

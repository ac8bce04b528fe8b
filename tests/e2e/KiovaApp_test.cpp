// The real kiovaapp program, started as a process on a private root holding only its seed file.
#include "FreePort.h"
#include "ProgramRun.h"
#include "TestRoot.h"

#include <QThread>
#include <gtest/gtest.h>

namespace {

const char* kTrace = "/var/log/kiovahub/Kiovaapp.txt";

// One no-encoder ticket device that prints, so the desktop build serves it.
std::string oneTicketDevice(int port) {
    return "[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\nNiceName=Lobby\r\n"
           "[Port1]\r\nType=tcp\r\nPort=" +
           std::to_string(port) + "\r\n";
}

} // namespace

TEST(KiovaAppProgram, ListensKeepsBuffersApartAndEndsOnTerminate) {
    TestRoot root;
    int port = FreeTcpPort();
    root.writeSeed(oneTicketDevice(port));
    ProgramRun app("kiovaapp", root.path());

    auto hostA = ConnectWhenListening(port);
    ASSERT_TRUE(hostA) << app.output();
    auto hostB = ConnectWhenListening(port);
    ASSERT_TRUE(hostB);

    // Each half alone is not the command; were the buffers shared, B's "!" would complete A's text.
    SendText(*hostA, "TERMINATE");
    QThread::msleep(200);
    SendText(*hostB, "!");
    EXPECT_FALSE(app.waitForExit(1000)) << "the engine ended on text split across two hosts";

    SendText(*hostA, "!");
    ASSERT_TRUE(app.waitForExit(10000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);

    std::string trace = root.read(kTrace);
    EXPECT_NE(trace.find("Trace begun."), std::string::npos);
    EXPECT_NE(trace.find("Running with version "), std::string::npos);
    EXPECT_NE(trace.find("Opening listen port " + std::to_string(port)), std::string::npos);
    EXPECT_NE(trace.find("Finished with Startup."), std::string::npos);
}

TEST(KiovaAppProgram, EmptySiteEndsWithNoDevices) {
    TestRoot root;
    root.writeSeed("[Settings]\r\nDevices=0\r\n");
    ProgramRun app("kiovaapp", root.path());
    ASSERT_TRUE(app.waitForExit(10000));
    EXPECT_EQ(app.exitCode(), 0);
    std::string trace = root.read(kTrace);
    EXPECT_NE(trace.find("No devices; exiting."), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Opening listen port"), std::string::npos);
}

TEST(KiovaAppProgram, SecondDeviceOnTheSamePortStopsTheStart) {
    TestRoot root;
    int port = FreeTcpPort();
    std::string p = std::to_string(port);
    root.writeSeed("[Settings]\r\nDevices=2\r\n"
                   "[Device1]\r\nModel=10\r\nPrintFlag=1\r\n[Port1]\r\nType=tcp\r\nPort=" +
                   p +
                   "\r\n"
                   "[Device2]\r\nModel=10\r\nPrintFlag=1\r\n[Port2]\r\nType=tcp\r\nPort=" +
                   p + "\r\n");
    ProgramRun app("kiovaapp", root.path());
    ASSERT_TRUE(app.waitForExit(10000));
    EXPECT_EQ(app.exitCode(), 1);
    std::string trace = root.read(kTrace);
    EXPECT_NE(trace.find("Could not open TCP port " + p + ":"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Finished with Startup."), std::string::npos);
}

TEST(KiovaAppProgram, TerminateFollowedByTextDoesNotEndIt) {
    TestRoot root;
    int port = FreeTcpPort();
    root.writeSeed(oneTicketDevice(port));
    ProgramRun app("kiovaapp", root.path());
    auto host = ConnectWhenListening(port);
    ASSERT_TRUE(host);
    SendText(*host, "TERMINATE!x");
    EXPECT_FALSE(app.waitForExit(1000));
    EXPECT_TRUE(app.running());

    auto local = ConnectWhenListening(port);
    ASSERT_TRUE(local);
    SendText(*local, "TERMINATE!");
    ASSERT_TRUE(app.waitForExit(10000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);
}

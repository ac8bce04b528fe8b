// The real kiovaapp program, started as a process on a private root holding only its seed file.
#include "ProgramRun.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"

#include <QDate>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// One no-encoder ticket device that prints, so the desktop build serves it.
std::string oneTicketDevice(int port) {
    return "[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\nNiceName=Lobby\r\n"
           "[Port1]\r\nType=tcp\r\nPort=" +
           std::to_string(port) + "\r\n";
}

} // namespace

TEST(KiovaAppProgram, ListensKeepsBuffersApartAndEndsOnTerminate) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed(oneTicketDevice(port));
    ProgramRun app("kiovaapp", root.path());

    auto hostA = ConnectWhenListening(port);
    ASSERT_TRUE(hostA) << app.output();
    auto hostB = ConnectWhenListening(port);
    ASSERT_TRUE(hostB);

    // Each half alone is not the command; were the buffers shared, B's "!" would complete A's text.
    SendText(*hostA, "TERMINATE");
    ASSERT_TRUE(PeerHasRead(*hostA));
    SendText(*hostB, "!");
    // B's next command is answered, so its "!" was taken before it, and ended nothing.
    SendText(*hostB, "ENCODE PAYMENT_NBR=<1>!");
    EXPECT_EQ(ReceiveUntil(*hostB, "\r\n"), "FAILED\r\n");
    EXPECT_EQ(root.read(kAppTrace).find("Terminate requested"), std::string::npos)
        << "the engine ended on text split across two hosts";
    EXPECT_TRUE(app.running());

    SendText(*hostA, "!");
    ASSERT_TRUE(app.waitForExit(10000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);

    std::string trace = root.read(kAppTrace);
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
    std::string trace = root.read(kAppTrace);
    EXPECT_NE(trace.find("No devices; exiting."), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Opening listen port"), std::string::npos);
}

TEST(KiovaAppProgram, SecondDeviceOnTheSamePortStopsTheStart) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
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
    std::string trace = root.read(kAppTrace);
    EXPECT_NE(trace.find("Could not open TCP port " + p + ":"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Finished with Startup."), std::string::npos);
}

TEST(KiovaAppProgram, TerminateFollowedByTextDoesNotEndIt) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed(oneTicketDevice(port));
    ProgramRun app("kiovaapp", root.path());
    auto host = ConnectWhenListening(port);
    ASSERT_TRUE(host);
    SendText(*host, "TERMINATE!x");
    ASSERT_TRUE(PeerHasRead(*host));
    // A command on another connection, taken after the text was handled, is answered; the text asked
    // for no stop.
    auto other = ConnectWhenListening(port);
    ASSERT_TRUE(other);
    SendText(*other, "ENCODE PAYMENT_NBR=<1>!");
    EXPECT_EQ(ReceiveUntil(*other, "\r\n"), "FAILED\r\n");
    EXPECT_EQ(root.read(kAppTrace).find("Terminate requested"), std::string::npos);
    EXPECT_TRUE(app.running());

    auto local = ConnectWhenListening(port);
    ASSERT_TRUE(local);
    SendText(*local, "TERMINATE!");
    ASSERT_TRUE(app.waitForExit(10000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);
}

// A command with anything before it in the same input is no terminate request, also when the rest of
// that input is taken only once the command before it has been answered. The stop that does come is
// traced with its cause.
TEST(KiovaAppProgram, TerminateAfterACommandInTheSameInputDoesNotEndIt) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\n"
                   "PrinterName=PDF\r\nATMKey=4929117703815562\r\n[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) + "\r\n");
    ProgramRun app("kiovaapp", root.path());
    auto host = ConnectWhenListening(port, 20000);
    ASSERT_TRUE(host) << app.output();
    ASSERT_TRUE(WaitForFileText(root.at(kAppTrace), "Database open.", 20000));
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    const std::string encode = "ENCODE PAYMENT_NBR=<555555>AMOUNT=<3.00>DATE=<" + day + ">!";

    SendText(*host, encode + "TERMINATE!");
    const std::string first = ReceiveUntil(*host, "\r\n", 20000);
    ASSERT_EQ(first.rfind("SUCCESS ", 0), 0u) << first << app.output();
    // The rest of the input ("TERMINATE!") is taken before this command, which is answered: the engine
    // went on.
    SendText(*host, encode);
    EXPECT_EQ(ReceiveUntil(*host, "\r\n", 20000), "DUPLICATE " + first.substr(8)) << app.output();
    EXPECT_TRUE(app.running());

    auto local = ConnectWhenListening(port);
    ASSERT_TRUE(local);
    SendText(*local, "TERMINATE!");
    ASSERT_TRUE(app.waitForExit(20000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);
    const std::string trace = root.read(kAppTrace);
    EXPECT_NE(trace.find("Terminate requested: TERMINATE! from 127.0.0.1"), std::string::npos) << trace;
}

// A stop by signal names the signal and who sent it.
TEST(KiovaAppProgram, AStopBySignalIsTracedWithItsSender) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed(oneTicketDevice(port));
    ProgramRun app("kiovaapp", root.path());
    ASSERT_TRUE(ConnectWhenListening(port)) << app.output();
    app.stop();
    ASSERT_TRUE(app.waitForExit(20000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);
    const std::string trace = root.read(kAppTrace);
    EXPECT_NE(trace.find("Terminate requested: SIGTERM from process " + std::to_string(::getpid())),
              std::string::npos)
        << trace;
}

// The real kiovaapp program, started as a process on a private root holding only its seed file.
#include "../agents/QuilletFakes.h"
#include "EnvGuard.h"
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

// Signature commands from two connections take turns: the second is taken once the first has its
// result, and then has its agent and its time of its own. Meanwhile the engine serves nothing else:
// the ticket device's request sent during the first signature is taken after it too.
TEST(KiovaAppProgram, SignatureCommandsOfTwoConnectionsTakeTurnsAndHoldTheEngine) {
    TestRoot root;
    const TestPort padPort = TestPort::ForListener();
    const TestPort ticketPort = TestPort::ForListener();
    FakeSnapora cameraServer("TEXT1=<Ticket %ticket_nbr%.>!");
    // Each agent's pad waits a moment before the signature, so that the other commands come while the
    // first one's agent runs.
    root.write("/sigplus.txt", "step=wait 1500\nstep=stroke 40,150 120,170 260,150\nstep=press ok\n");
    EnvGuard drivers("KIOVAHUB_DRIVERS", SimDir());
    EnvGuard scenario("KIOVAHUB_SIGPLUS_SCENARIO", root.at("/sigplus.txt"));
    root.writeSeed("[Settings]\r\nDevices=2\r\nSnaporaAddr=127.0.0.1\r\nSnaporaPort=" +
                   std::to_string(cameraServer.Port()) + "\r\n[Device1]\r\nModel=11\r\nTimeout=20\r\n" +
                   "[Port1]\r\nType=tcp\r\nPort=" + std::to_string(padPort) + "\r\n" +
                   "[Device2]\r\nModel=10\r\nPrintFlag=1\r\nATMKey=4929117703815562\r\n" +
                   "[Port2]\r\nType=tcp\r\nPort=" + std::to_string(ticketPort) + "\r\n");
    ProgramRun app("kiovaapp", root.path());
    auto first = ConnectWhenListening(padPort);
    ASSERT_TRUE(first) << app.output();
    auto second = ConnectWhenListening(padPort);
    ASSERT_TRUE(second);
    auto ticket = ConnectWhenListening(ticketPort);
    ASSERT_TRUE(ticket);

    SendText(*first, "SIGN SIG_ID=<1> TICKET_NBR=<000001>!");
    ASSERT_TRUE(WaitForFileText(root.at(kAppTrace), "Launching quillet with args SIG_ID=<1>", 20000));
    SendText(*second, "SIGN SIG_ID=<2> TICKET_NBR=<000002>!");
    SendText(*ticket, "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>!");
    EXPECT_EQ(ReceiveUntil(*first, "\r\n", 40000), "SUCCESS\r\n");
    EXPECT_EQ(ReceiveUntil(*second, "\r\n", 40000), "SUCCESS\r\n");
    EXPECT_EQ(ReceiveUntil(*ticket, "\r\n", 40000), "SUCCESS\r\n"); // no site database: a bare SUCCESS

    // The other commands were taken only once the first signature had its result.
    const std::string trace = root.read(kAppTrace);
    const std::size_t firstResult = trace.find("Have results.");
    const std::size_t secondTaken = trace.find("Processing sig pad command SIGN SIG_ID=<2>");
    const std::size_t ticketTaken = trace.find("Processing on device");
    ASSERT_NE(secondTaken, std::string::npos) << trace;
    ASSERT_NE(ticketTaken, std::string::npos) << trace;
    EXPECT_LT(firstResult, secondTaken) << trace;
    EXPECT_LT(firstResult, ticketTaken) << trace;
    app.stop();
    ASSERT_TRUE(app.waitForExit(20000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);
}

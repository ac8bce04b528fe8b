// The engine with a serial host line: a pseudo-terminal held by the test stands for the host's end.
#include "EngineFixture.h"
#include "PumpUntil.h"
#include "SerialPeer.h"
#include "engine/SerialHostLine.h"
#include "engine/SharedObject.h"
#include "engine/Startup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

std::string commDevice(int com, const std::string& extra = "") {
    return "[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\n[Port1]\r\nType="
           "comm\r\nPort=" +
           std::to_string(com) + "\r\n" + extra;
}

TMyCiaComPort* lineOf(TEngineState& engine, int device) {
    return dynamic_cast<TMyCiaComPort*>(engine.PortList.at(static_cast<size_t>(device)).Line.get());
}

} // namespace

class SerialHostLineTest : public EngineFixture {};

TEST_F(SerialHostLineTest, HostOnTheLineGetsItsRepliesOnTheLine) {
    SerialPeer host(3);
    seed(commDevice(3, "Baud=19200\r\nParity=3\r\nStop=2\r\n"));
    ASSERT_TRUE(Startup(engine(), false));
    TMyCiaComPort* line = lineOf(engine(), 0);
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(line->Open()) << trace();
    EXPECT_TRUE(traced("Opening port COM3"));
    EXPECT_FALSE(traced("Could not open COM3"));

    termios t = host.lineSettings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_NE(t.c_cflag & PARODD, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);

    // A command split over two chunks is answered once it is whole.
    host.write("ENCODE PAYM");
    PumpUntil([]() { return false; }, 50);
    host.write("ENT_NBR=<1>!");
    EXPECT_EQ(host.receiveUntil("\r\n"), "FAILED\r\n");
    EXPECT_TRUE(line->InStr.strData.empty());

    // A request that ends without a reply (its outcome unknown) does not end the line: later replies
    // still go out on it.
    line->Connection->TakeReplyPlace()->Close();
    host.write("ENCODE PAYMENT_NBR=<2>!");
    EXPECT_EQ(host.receiveUntil("FAILED\r\nFAILED\r\n"), "FAILED\r\nFAILED\r\n");
    EXPECT_FALSE(line->Connection->IsClosed());

    // The host on a line is attached to this machine.
    EXPECT_TRUE(line->Connection->PeerIsLoopback());
    host.write("TERMINATE!");
    ASSERT_TRUE(PumpUntil([this] { return engine().Terminate.load(); }));
}

TEST_F(SerialHostLineTest, LineSettingsFromThePortSection) {
    struct Case {
        std::string extra;
        int baud;
        int data;
        TParity parity;
        TStopBits stop;
    };
    const Case cases[] = {
        {"", 9600, 7, ptEven, sbOne},
        {"Baud=2400\r\nData=8\r\nParity=1\r\nStop=2\r\n", 2400, 8, ptMark, sbTwo},
        {"Parity=0\r\n", 9600, 7, ptEven, sbOne},
        {"Parity=2\r\n", 9600, 7, ptNone, sbOne},
        {"Parity=3\r\n", 9600, 7, ptOdd, sbOne},
        {"Parity=4\r\nStop=3\r\n", 9600, 7, ptSpace, sbOne},
        {"Parity=7\r\nStop=0\r\n", 9600, 7, ptNone, sbOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        resetEngine();
        std::filesystem::remove(root.at("/var/lib/kiovahub/settings.db"));
        seed(commDevice(201, c.extra));
        ASSERT_TRUE(Startup(engine(), false));
        TMyCiaComPort* line = lineOf(engine(), 0);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->Port(), 201);
        EXPECT_EQ(line->Baudrate(), c.baud);
        EXPECT_EQ(line->ByteSize(), c.data);
        EXPECT_EQ(line->Parity(), c.parity);
        EXPECT_EQ(line->StopBits(), c.stop);
        EXPECT_EQ(line->FlowCtrl().RxDtrControl(), dtrDisable);
        EXPECT_EQ(line->FlowCtrl().RxRtsControl(), rtsDisable);
        EXPECT_EQ(line->PortOptions(), 0u);
    }
}

TEST_F(SerialHostLineTest, MissingPortIsOpenedByTheTimerOnceItAppears) {
    ASSERT_FALSE(std::filesystem::exists("/dev/ttyS201"));
    seed(commDevice(202));
    ASSERT_TRUE(Startup(engine(), false)) << trace();
    EXPECT_TRUE(traced("Opening port COM202"));
    EXPECT_TRUE(traced("Could not open COM202:Cannot open port '/dev/ttyS201'")) << trace();
    TMyCiaComPort* line = lineOf(engine(), 0);
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->Open());

    // A reply for a closed line goes nowhere and harms nothing.
    line->Connection->Send("lost\r\n");

    engine().Shared->TimerProc();
    EXPECT_FALSE(line->Open());
    EXPECT_TRUE(traced("Trying to reopen COM202 for device 0"));

    SerialPeer host(202);
    engine().Shared->TimerProc();
    ASSERT_TRUE(line->Open()) << trace();
    host.write("ENCODE PAYMENT_NBR=<1>!");
    EXPECT_EQ(host.receiveUntil("\r\n"), "FAILED\r\n");

    // The host's end goes away: the line closes, and the timer opens the next one under the name.
    host.hangUp();
    ASSERT_TRUE(PumpUntil([&]() { return !line->Open(); }));
    SerialPeer next(202);
    engine().Shared->TimerProc();
    ASSERT_TRUE(line->Open()) << trace();
    next.write("ENCODE PAYMENT_NBR=<2>!");
    EXPECT_EQ(next.receiveUntil("\r\n"), "FAILED\r\n");
}

TEST_F(SerialHostLineTest, RepliesAfterTheLineIsGoneAreDropped) {
    SerialPeer host(204);
    seed(commDevice(204));
    ASSERT_TRUE(Startup(engine(), false));
    THostConnectionPtr conn = lineOf(engine(), 0)->Connection;
    resetEngine(); // the line goes; a worker could still hold its connection
    EXPECT_TRUE(conn->IsClosed());
    conn->Send("FAILED\r\n");
    std::thread worker([conn]() { conn->Send("late\r\n"); });
    worker.join();
    PumpUntil([]() { return false; }, 50);
    EXPECT_EQ(host.receiveUntil("x", 100), "");
}

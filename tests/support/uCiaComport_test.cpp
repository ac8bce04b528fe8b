/*
 * Exercises the serial port class against pseudo-terminal peers: refusing devices it cannot open,
 * turning line settings into termios flags, moving data both ways, and handing received input to
 * the data handler in plain, line, threshold and timeout modes. Each device test creates a
 * SerialPeer under a port number, gives the port the same number, attaches handlers and opens it.
 * It then pumps the event loop with PumpUntil until a handler has seen the expected bytes, and
 * checks that handlers and sent notices run on the test's own thread. The fixture starts a trace
 * file under a fresh TestRoot before each test, and several tests search that trace for the port's
 * messages about drops, hang-ups and handler errors. ComposeLineSettings and the setting-code
 * conversions are checked directly, with no device.
 */
#include "PumpUntil.h"
#include "SerialPeer.h"
#include "support/uCiaComport.h"

#include "TestRoot.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Each test gets a fresh TestRoot, and the port's trace goes to comport.txt, read back through the
// root by its absolute path.
class CiaComPortTest : public ::testing::Test {
protected:
    // SetUp runs after the root member exists, so the trace file is created under the test root.
    void SetUp() override { StartTrace(Locations::TraceFile("comport.txt"), ""); }
    std::string trace() const { return root.read("/var/log/kiovahub/comport.txt"); }

    TestRoot root;
};

// Records every call of the data handler and what it took.
struct Recorder {
    // The three vectors grow together, one entry per handler call, so index i in each describes
    // the same call.
    std::vector<std::string> calls;
    std::vector<std::uint32_t> counts;
    std::vector<Qt::HANDLE> threads;
    std::string all() const {
        std::string s;
        for (const auto& c : calls)
            s += c;
        return s;
    }
    // The handler captures this, so the Recorder must outlive the port's use of it. It records the
    // thread and RxCount before ReceiveStr takes the data, so counts shows how many bytes were
    // waiting at each call.
    TNotifyEvent takeAll() {
        return [this](TCiaComPort* port) {
            threads.push_back(QThread::currentThreadId());
            counts.push_back(port->RxCount());
            calls.push_back(port->ReceiveStr());
        };
    }
};

} // namespace

TEST_F(CiaComPortTest, OpeningAMissingDeviceRaisesCannotOpenPort) {
    TCiaComPort port;
    // The expected message shows port 231 naming /dev/ttyS230 when the test root has no device
    // file for that number, so a machine with that real device skips the test.
    port.SetPort(231);
    if (std::filesystem::exists("/dev/ttyS230"))
        GTEST_SKIP() << "this machine has a /dev/ttyS230";
    try {
        port.SetOpen(true);
        FAIL() << "no exception";
    } catch (const ECiaComPort& e) {
        EXPECT_STREQ(e.what(), "Cannot open port '/dev/ttyS230'");
    }
    // After a failed open, all three state queries report the port as closed.
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.PortOpen());
    EXPECT_FALSE(port.Accessible());

    // A device file that is not a terminal is no port either.
    root.write("/dev/kiovahub/COM7", "plain file");
    // The device file is written under the test root, so the expected message carries root.at's
    // path rather than the literal path.
    port.SetPort(7);
    try {
        port.SetOpen(true);
        FAIL() << "no exception";
    } catch (const ECiaComPort& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open port '" + root.at("/dev/kiovahub/COM7") + "'");
    }
    EXPECT_FALSE(port.Open());
}

// Whoever judges the line's quiet asks for what the line holds first: the answer comes on the
// creating thread once every byte written before the question has reached the data handler, also
// when none has been read yet; on a closed line it comes all the same, and never once the port is gone.
TEST_F(CiaComPortTest, AfterInputTakenComesAfterEveryByteTheLineHeld) {
    // The peer is made under number 3, which is what the port looks up after SetPort(3).
    SerialPeer pty(3);
    TCiaComPort port;
    port.SetPort(3);
    Recorder rec;
    port.SetOnDataAvailable(rec.takeAll());
    port.SetOpen(true);
    for (int round = 0; round < 20; ++round) {
        const std::string bytes = "chunk " + std::to_string(round) + ";";
        // before is taken ahead of the write, so the answer must show exactly before plus this
        // round's bytes, with nothing missing and nothing extra. Twenty rounds give a race many
        // chances to show.
        const std::string before = rec.all();
        pty.write(bytes);
        std::string atAnswer = "no answer";
        Qt::HANDLE answerThread = nullptr;
        // The question is asked straight after the write and before any pumping, so none of these
        // bytes have reached the handler yet.
        port.AfterInputTaken([&] {
            atAnswer = rec.all();
            answerThread = QThread::currentThreadId();
        });
        ASSERT_TRUE(PumpUntil([&] { return atAnswer != "no answer"; }));
        EXPECT_EQ(atAnswer, before + bytes);
        EXPECT_EQ(answerThread, QThread::currentThreadId());
    }

    port.SetOpen(false);
    bool answered = false;
    port.AfterInputTaken([&] { answered = true; });
    // On a closed port the answer must still come through the event loop, not inside the
    // AfterInputTaken call.
    EXPECT_FALSE(answered) << "answered at once rather than on the event loop";
    ASSERT_TRUE(PumpUntil([&] { return answered; }));

    bool late = false;
    {
        TCiaComPort gone;
        // The port is destroyed before the loop runs, so its queued answer must never fire;
        // PumpQueued runs what is pending to prove it.
        gone.AfterInputTaken([&] { late = true; });
    }
    PumpQueued();
    EXPECT_FALSE(late);
}

TEST_F(CiaComPortTest, DataBothWaysWithEventsOnTheCreatingThread) {
    SerialPeer pty(3);
    TCiaComPort port;
    port.SetPort(3);
    Recorder rec;
    port.SetOnDataAvailable(rec.takeAll());
    int sent = 0;
    Qt::HANDLE sentThread = nullptr;
    port.SetOnDataSent([&](TCiaComPort*) {
        ++sent;
        sentThread = QThread::currentThreadId();
    });
    port.SetOpen(true);
    ASSERT_TRUE(port.Open());

    pty.write("ENCODE PAYMENT_NBR=<1>!");
    // 23 is the length of the payload written just above.
    ASSERT_TRUE(PumpUntil([&]() { return rec.all().size() >= 23; })) << rec.all();
    EXPECT_EQ(rec.all(), "ENCODE PAYMENT_NBR=<1>!");
    for (Qt::HANDLE t : rec.threads)
        EXPECT_EQ(t, QThread::currentThreadId());

    // SendStr returns the number of bytes written: 8 for "FAILED\r\n".
    EXPECT_EQ(port.SendStr("FAILED\r\n"), 8u);
    EXPECT_EQ(pty.read(8), "FAILED\r\n");
    ASSERT_TRUE(PumpUntil([&]() { return sent == 1; }));
    EXPECT_EQ(sentThread, QThread::currentThreadId());

    // Output from another thread is queued the same way; its events still come here.
    std::thread worker([&]() { port.SendStr("SUCCESS\r\n"); });
    // The worker is joined before reading, but the sent notice must still be delivered on this
    // thread when the loop is pumped.
    worker.join();
    EXPECT_EQ(pty.read(9), "SUCCESS\r\n");
    ASSERT_TRUE(PumpUntil([&]() { return sent == 2; }));
    EXPECT_EQ(sentThread, QThread::currentThreadId());

    // A handler attached from a worker thread is still called here.
    std::thread attach([&]() { port.SetOnDataAvailable(rec.takeAll()); });
    // The handler is replaced from another thread but keeps the same Recorder, so rec keeps adding
    // to its earlier calls.
    attach.join();
    pty.write("!");
    // 24 is the 23 bytes from before plus the "!".
    ASSERT_TRUE(PumpUntil([&]() { return rec.all().size() == 24; }));
    EXPECT_EQ(rec.threads.back(), QThread::currentThreadId());
}

TEST_F(CiaComPortTest, WithoutADataHandlerInputIsDiscarded) {
    SerialPeer pty(4);
    TCiaComPort port;
    port.SetPort(4);
    port.SetOpen(true);
    pty.write("lost");
    // This waits until the port has drained the peer; the 50 ms pump that follows gives any late
    // handoff the chance to happen, so a kept "lost" would show in rec.
    ASSERT_TRUE(PumpUntil([&]() { return pty.unread() == 0; }));
    // The predicate never holds, so this only pumps the loop for 50 ms.
    PumpUntil([]() { return false; }, 50);

    Recorder rec;
    port.SetOnDataAvailable(rec.takeAll());
    pty.write("kept");
    ASSERT_TRUE(PumpUntil([&]() { return rec.all().size() >= 4; }));
    EXPECT_EQ(rec.all(), "kept");
}

TEST_F(CiaComPortTest, AHandlerThatTakesPartIsCalledAgainForTheRest) {
    SerialPeer pty(5);
    TCiaComPort port;
    port.SetPort(5);
    std::vector<std::string> calls;
    port.SetOnDataAvailable([&](TCiaComPort* p) {
        char buf[2];
        // Each call takes at most two bytes, so "ABCDE" needs at least three calls (2+2+1). This
        // shows the port calls again while bytes remain.
        std::uint32_t n = p->Receive(buf, 2);
        calls.emplace_back(buf, n);
    });
    port.SetOpen(true);
    pty.write("ABCDE");
    std::string all;
    // all is rebuilt on every pump because calls keeps growing between checks.
    ASSERT_TRUE(PumpUntil([&]() {
        all.clear();
        for (const auto& c : calls)
            all += c;
        return all.size() >= 5;
    }));
    EXPECT_EQ(all, "ABCDE");
    EXPECT_GE(calls.size(), 3u);
    for (const auto& c : calls)
        EXPECT_LE(c.size(), 2u);
}

TEST_F(CiaComPortTest, LineSettingsReachTheLine) {
    // odd, stick and twoStops are the expected states of PARODD, CMSPAR and CSTOPB for the case.
    struct Case {
        int baud;
        TParity parity;
        TStopBits stop;
        speed_t speed;
        bool odd, stick, twoStops;
    };
    // Mark expects PARODD with CMSPAR, space expects CMSPAR alone, and sbOne_5 is expected to set
    // CSTOPB.
    const Case cases[] = {
        {9600, ptNone, sbOne, B9600, false, false, false},
        {19200, ptOdd, sbTwo, B19200, true, false, true},
        {2400, ptEven, sbOne, B2400, false, false, false},
        {115200, ptMark, sbTwo, B115200, true, true, true},
        {4800, ptSpace, sbOne_5, B4800, false, true, true},
    };
    SerialPeer pty(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        TCiaComPort port;
        port.SetPort(6);
        port.SetBaudrate(c.baud);
        port.SetParity(c.parity);
        port.SetStopBits(c.stop);
        port.SetOpen(true);
        // lineSettings reads the line from the peer's side, so this checks that the port applied
        // its settings to the line itself.
        termios t = pty.lineSettings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
        EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.stick);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
        // Raw mode: no canonical input, echo, signal characters or output processing.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
    }

    // Changes while open apply at once, flow control included.
    TCiaComPort port;
    port.SetPort(6);
    port.SetOpen(true);
    // These setters run on an already open port, and the line is read back straight away.
    port.SetBaudrate(38400);
    port.SetStopBits(sbTwo);
    termios t = pty.lineSettings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    // Flow control setters also change the open line at once; RTS handshake turns CRTSCTS on and
    // rtsDisable turns it off.
    port.FlowCtrl().SetRxRtsControl(rtsHandshake);
    EXPECT_NE(pty.lineSettings().c_cflag & CRTSCTS, 0u);
    port.FlowCtrl().SetRxRtsControl(rtsDisable);
    EXPECT_EQ(pty.lineSettings().c_cflag & CRTSCTS, 0u);
    port.FlowCtrl().SetXonXoff(true);
    EXPECT_EQ(pty.lineSettings().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
}

// A pseudo-terminal keeps eight data bits without parity whatever is asked, so the data bits and
// the parity enable are read back from the composed settings.
TEST(ComposeLineSettings, DataBitsAndParityBits) {
    struct Case {
        std::uint8_t size;
        TParity parity;
        tcflag_t csize;
        tcflag_t parityBits;
    };
    const Case cases[] = {
        {7, ptEven, CS7, PARENB},           {8, ptNone, CS8, 0},
        {7, ptOdd, CS7, PARENB | PARODD},   {5, ptMark, CS5, PARENB | PARODD | CMSPAR},
        {6, ptSpace, CS6, PARENB | CMSPAR}, {9, ptNone, CS8, 0}, // not a byte size: the line keeps its own
    };
    for (const Case& c : cases) {
        termios t{};
        // The seed has CS8 and every parity bit set, so each case shows bits being cleared as well
        // as set.
        t.c_cflag = CS8 | PARENB | PARODD | CMSPAR;
        EXPECT_TRUE(ComposeLineSettings(t, 9600, c.size, c.parity, sbOne, 0x1011));
        EXPECT_EQ(t.c_cflag & CSIZE, c.csize) << int(c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parityBits) << int(c.parity);
        // At least one of CREAD or CLOCAL must be set in every case.
        EXPECT_NE(t.c_cflag & (CREAD | CLOCAL), 0u);
    }
    termios t{};
    cfsetospeed(&t, B1200);
    // 14400 is refused with false and leaves t untouched, shown by the output speed staying at
    // B1200.
    EXPECT_FALSE(ComposeLineSettings(t, 14400, 8, ptNone, sbOne, 0x1011));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1200));
}

TEST(ComposeLineSettings, SettingCodesOfParityAndStopBits) {
    // Codes 0 to 4 map to even, mark, none, odd and space; codes outside that range give ptNone by
    // default.
    EXPECT_EQ(ParityFromSetting(0), ptEven);
    EXPECT_EQ(ParityFromSetting(1), ptMark);
    EXPECT_EQ(ParityFromSetting(2), ptNone);
    EXPECT_EQ(ParityFromSetting(3), ptOdd);
    EXPECT_EQ(ParityFromSetting(4), ptSpace);
    EXPECT_EQ(ParityFromSetting(5), ptNone);
    EXPECT_EQ(ParityFromSetting(-1), ptNone);
    // For the five known codes, the conversion goes both ways and round-trips exactly.
    for (int code = 0; code <= 4; ++code)
        EXPECT_EQ(ParitySetting(ParityFromSetting(code)), code);
    // The second argument is returned for an unknown code.
    EXPECT_EQ(ParityFromSetting(9, ptOdd), ptOdd);
    EXPECT_EQ(StopBitsFromSetting(1), sbOne);
    EXPECT_EQ(StopBitsFromSetting(2), sbTwo);
    // Only 2 gives two stop bits; every other code checked here gives one.
    EXPECT_EQ(StopBitsFromSetting(0), sbOne);
    EXPECT_EQ(StopBitsFromSetting(3), sbOne);
}

TEST_F(CiaComPortTest, ClosingAndReopening) {
    SerialPeer pty(8);
    TCiaComPort port;
    port.SetPort(8);
    Recorder rec;
    port.SetOnDataAvailable(rec.takeAll());
    port.SetOpen(true);
    pty.write("one");
    ASSERT_TRUE(PumpUntil([&]() { return rec.all() == "one"; }));

    // PortClose reports true only when it actually closed an open port, so a second call returns
    // false.
    EXPECT_TRUE(port.PortClose());
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.PortClose());
    try {
        port.SendStr("x");
        FAIL() << "no exception";
    } catch (const ECiaComPort& e) {
        EXPECT_STREQ(e.what(), "Port not open");
    }

    // While the line is held, a second port on it is refused as busy.
    ASSERT_TRUE(port.PortOpen());
    TCiaComPort other;
    other.SetPort(8);
    // Port 8 is still held by port, so opening a second port on it throws.
    EXPECT_THROW(other.SetOpen(true), ECiaComPort);
    std::vector<std::string> ports;
    // The held port's number is still listed, as the text "8".
    TCiaComPort::EnumerateComPorts(ports);
    EXPECT_NE(std::find(ports.begin(), ports.end(), "8"), ports.end());

    pty.write("two");
    ASSERT_TRUE(PumpUntil([&]() { return rec.all() == "onetwo"; }));
    port.SendStr("back");
    EXPECT_EQ(pty.read(4), "back");

    // Once port releases the line, other can open it, and port then reports the line as not
    // accessible.
    port.SetOpen(false);
    other.SetOpen(true);
    EXPECT_TRUE(other.Open());
    EXPECT_TRUE(port.Accessible() == false);
}

TEST_F(CiaComPortTest, SendingIsChunkedByTxBuffer) {
    SerialPeer pty(9);
    TCiaComPort port;
    port.SetPort(9);
    std::vector<int> progress;
    std::vector<std::string> order;
    port.SetOnSendProgress([&](TCiaComPort*, int count) {
        progress.push_back(count);
        order.push_back("progress");
    });
    port.SetOnDataSent([&](TCiaComPort*) { order.push_back("sent"); });
    port.SetOpen(true);
    // The default TxBuffer is 8192 bytes.
    EXPECT_EQ(port.TxBuffer(), 8192u);
    // A null buffer or an empty string sends nothing and returns 0.
    EXPECT_EQ(port.Send(nullptr, 5), 0u);
    EXPECT_EQ(port.SendStr(""), 0u);

    std::string data(20000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(port.SendStr(data), 20000u);
    EXPECT_EQ(pty.read(data.size()), data);
    ASSERT_TRUE(PumpUntil([&]() { return !order.empty() && order.back() == "sent"; }));
    // 20000 bytes split into 8192 + 8192 + 3616, with one progress event per chunk and a single
    // sent event after the last chunk.
    EXPECT_EQ(progress, (std::vector<int>{8192, 8192, 3616}));
    EXPECT_EQ(order, (std::vector<std::string>{"progress", "progress", "progress", "sent"}));
}

TEST_F(CiaComPortTest, LineModeHandsOverWholeLines) {
    SerialPeer pty(10);
    TCiaComPort port;
    port.SetPort(10);
    // Enabling line mode turns threshold use off and leaves RxTimeout at 0.
    port.SetRxThresholdUse(true);
    port.SetLineMode(true);
    EXPECT_FALSE(port.RxThresholdUse());
    EXPECT_EQ(port.RxTimeout(), 0);
    Recorder rec;
    port.SetOnDataAvailable(rec.takeAll());
    port.SetOpen(true);

    // "CD" has no line end, so it is held back.
    pty.write("AB\r\nCD");
    ASSERT_TRUE(PumpUntil([&]() { return rec.calls.size() == 1; }));
    PumpUntil([]() { return false; }, 50);
    ASSERT_EQ(rec.calls.size(), 1u);
    // RxCount in the first call is 4, so the handler sees only the complete line and not the two
    // pending bytes.
    EXPECT_EQ(rec.counts[0], 4u);
    EXPECT_EQ(rec.calls[0], "AB\r\n");

    // CR and LF arrive in separate writes, and the line still ends only after the LF, which gives
    // "CD\r\n".
    pty.write("\r");
    pty.write("\nEF\r\nG");
    ASSERT_TRUE(PumpUntil([&]() { return rec.calls.size() == 3; }));
    EXPECT_EQ(rec.calls[1], "CD\r\n");
    EXPECT_EQ(rec.calls[2], "EF\r\n");

    // Switching line mode off hands the rest over.
    port.SetLineMode(false);
    // After line mode is switched off, the partial "G" is delivered in one more call.
    ASSERT_TRUE(PumpUntil([&]() { return rec.calls.size() == 4; }));
    EXPECT_EQ(rec.calls[3], "G");
}

TEST_F(CiaComPortTest, ThresholdModeHandsOverFixedAmounts) {
    SerialPeer pty(11);
    TCiaComPort port;
    port.SetPort(11);
    port.SetRxThresholdUse(true);
    // With a threshold of 3, the handler is called for each full three bytes.
    port.SetRxThresholdAmount(3);
    Recorder rec;
    port.SetOnDataAvailable(rec.takeAll());
    port.SetOpen(true);
    pty.write("1234567");
    // "1234567" gives "123" and "456", and the "7" waits for more.
    ASSERT_TRUE(PumpUntil([&]() { return rec.calls.size() == 2; }));
    PumpUntil([]() { return false; }, 50);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"123", "456"}));
    // The waiting "7" plus "89" makes the third full amount, "789".
    pty.write("89");
    ASSERT_TRUE(PumpUntil([&]() { return rec.calls.size() == 3; }));
    EXPECT_EQ(rec.calls[2], "789");

    // Closing hands what waits to the handler once.
    pty.write("0");
    // The lone "0" is below the threshold, so after draining and a 50 ms pump there are still only
    // three calls.
    ASSERT_TRUE(PumpUntil([&]() { return pty.unread() == 0; }));
    PumpUntil([]() { return false; }, 50);
    // The count is checked straight after SetOpen(false), so the close hands over what was waiting
    // during the call itself.
    port.SetOpen(false);
    ASSERT_EQ(rec.calls.size(), 4u);
    EXPECT_EQ(rec.calls[3], "0");
}

TEST_F(CiaComPortTest, TimeoutModeHandsOverAfterAPause) {
    SerialPeer pty(12);
    TCiaComPort port;
    port.SetPort(12);
    // Negative timeouts throw, and the port's own message is checked on the second try.
    EXPECT_THROW(port.SetRxTimeout(-1), ECiaComPort);
    try {
        port.SetRxTimeout(-5);
    } catch (const ECiaComPort& e) {
        EXPECT_STREQ(e.what(), "Value can not be negatieve");
    }
    // Setting a timeout afterwards switches line mode off again.
    port.SetLineMode(true);
    port.SetRxTimeout(400);
    EXPECT_FALSE(port.LineMode());
    Recorder rec;
    port.SetOnDataAvailable(rec.takeAll());
    port.SetOpen(true);
    // The bytes arrive about 10 ms apart, well inside the 400 ms timeout, so all five are
    // delivered in one call after the final pause.
    for (char c : std::string("12345")) {
        pty.write(std::string(1, c));
        PumpUntil([]() { return false; }, 10);
    }
    ASSERT_TRUE(PumpUntil([&]() { return !rec.calls.empty(); }));
    PumpUntil([]() { return false; }, 100);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"12345"}));
}

TEST_F(CiaComPortTest, UnreadInputPastTheCapIsDropped) {
    SerialPeer pty(13);
    TCiaComPort port;
    port.SetPort(13);
    // The handler takes nothing, so unread input piles up past the cap.
    port.SetOnDataAvailable([](TCiaComPort*) {}); // never takes anything
    port.SetOpen(true);
    pty.write(std::string(70000, 'x'));
    // More than 65536 unread bytes makes the port trace a drop under the port's name.
    ASSERT_TRUE(PumpUntil([&]() {
        return trace().find("COM13: more than 65536 bytes received and not taken; dropped.") !=
               std::string::npos;
    })) << trace();
    ASSERT_TRUE(PumpUntil([&]() { return pty.unread() == 0; }));
    PumpUntil([]() { return false; }, 50);
    // After the drop, the unread amount stays below the cap.
    EXPECT_LT(port.RxCount(), 65536u);

    // Taking it now gets what came after the drop, not the whole lot.
    std::string rest;
    port.SetOnDataAvailable([&](TCiaComPort* p) { rest += p->ReceiveStr(); });
    pty.write("y");
    ASSERT_TRUE(PumpUntil([&]() { return !rest.empty() && rest.back() == 'y'; }));
    // rest holds only bytes that came after the drop, plus the "y".
    EXPECT_LT(rest.size(), 65536u);
}

TEST_F(CiaComPortTest, HandlerErrorsGoToOnBGExceptionOrTheTrace) {
    SerialPeer pty(14);
    TCiaComPort port;
    port.SetPort(14);
    port.SetOnDataAvailable([](TCiaComPort* p) {
        p->ReceiveStr();
        throw std::runtime_error("Unexpected input from device.");
    });
    std::vector<std::string> errors;
    // An exception thrown from the data handler is passed to OnBGException and does not reach the
    // test.
    port.SetOnBGException([&](TCiaComPort*, const std::exception& e) { errors.push_back(e.what()); });
    port.SetOpen(true);
    pty.write("a");
    ASSERT_TRUE(PumpUntil([&]() { return errors.size() == 1; }));
    EXPECT_EQ(errors[0], "Unexpected input from device.");

    // With OnBGException cleared, the same error goes to the trace instead.
    port.SetOnBGException(nullptr);
    pty.write("b");
    ASSERT_TRUE(PumpUntil([&]() {
        return trace().find("COM14: exception in an event handler: Unexpected input from device.") !=
               std::string::npos;
    }));
    // The line goes on after both.
    EXPECT_TRUE(port.Open());
    // After both errors the port still sends.
    port.SendStr("ok");
    EXPECT_EQ(pty.read(2), "ok");
}

TEST_F(CiaComPortTest, CloseDelayedFromTheHandler) {
    SerialPeer pty(15);
    TCiaComPort port;
    port.SetPort(15);
    bool openInHandler = false;
    port.SetOnDataAvailable([&](TCiaComPort* p) {
        p->ReceiveStr();
        // CloseDelayed does not close while the handler runs: Open still reports true here, and
        // the close comes later on the event loop.
        p->CloseDelayed();
        openInHandler = p->Open();
    });
    port.SetOpen(true);
    pty.write("done");
    ASSERT_TRUE(PumpUntil([&]() { return !port.Open(); }));
    EXPECT_TRUE(openInHandler);
}

TEST_F(CiaComPortTest, AHungUpLineIsClosed) {
    SerialPeer pty(16);
    TCiaComPort port;
    port.SetPort(16);
    Recorder rec;
    port.SetOnDataAvailable(rec.takeAll());
    port.SetOpen(true);
    pty.write("last words");
    ASSERT_TRUE(PumpUntil([&]() { return rec.all() == "last words"; }));
    // The peer hangs up; the port closes itself and traces why.
    pty.hangUp();
    ASSERT_TRUE(PumpUntil([&]() { return !port.Open(); }));
    EXPECT_NE(trace().find("COM16: the line has hung up; closed."), std::string::npos) << trace();

    // A new device behind the name opens again.
    SerialPeer again(16);
    // The same port object reopens on the new peer, and rec keeps its earlier text.
    port.SetOpen(true);
    again.write("hello");
    ASSERT_TRUE(PumpUntil([&]() { return rec.all() == "last wordshello"; }));
}

TEST_F(CiaComPortTest, WhatIsQueuedBeforeACloseIsWrittenFirst) {
    SerialPeer pty(17);
    TCiaComPort port;
    port.SetPort(17);
    const std::string ackEot{'\x06', '\x04'};
    std::string got;
    // Two hundred open, send, close rounds; each close must still write the two bytes queued just
    // before it.
    for (int i = 0; i < 200; ++i) {
        port.SetOpen(true);
        port.SendStr(ackEot);
        port.SetOpen(false);
        // Reads only the bytes missing so far, with a 2000 ms limit, because got already holds all
        // earlier rounds.
        got += pty.read(2 * (i + 1) - got.size(), 2000);
        ASSERT_EQ(got.size(), 2u * (i + 1)) << "lost in round " << i;
    }
    std::string want;
    for (int i = 0; i < 200; ++i)
        want += ackEot;
    EXPECT_EQ(got, want);

    // A frame of many chunks, sent from another thread, then the destruction of the port, while the
    // device reads the line.
    std::string frame(20000, '\0');
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>('A' + i % 26);
    std::string received;
    // The device thread reads the master end until it has the whole frame or 500 polls of 20 ms
    // have come back empty.
    std::thread device([&] {
        char buf[4096];
        for (int idle = 0; received.size() < frame.size() && idle < 500;) {
            pollfd p{pty.masterFd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                ++idle;
                continue;
            }
            const ssize_t n = ::read(pty.masterFd(), buf, sizeof buf);
            if (n > 0)
                received.append(buf, static_cast<size_t>(n));
        }
    });
    {
        TCiaComPort last;
        last.SetPort(17);
        // A 512-byte TxBuffer splits the 20000-byte frame into 40 chunks: 39 of 512 and one of 32.
        last.SetTxBuffer(512);
        last.SetOpen(true);
        // The send runs on a joined thread, and the port is then destroyed at the end of the
        // scope; the whole frame must still arrive.
        std::thread([&] { last.SendStr(frame); }).join();
    }
    device.join();
    EXPECT_EQ(received.size(), frame.size());
    EXPECT_TRUE(received == frame);
    EXPECT_EQ(trace().find("dropped"), std::string::npos) << trace();
}

TEST_F(CiaComPortTest, OutputTheLineHoldsBackIsDroppedAtTheWriteTimeout) {
    SerialPeer pty(18);
    TCiaComPort port;
    port.SetPort(18);
    port.SetBaudrate(9600);
    port.FlowCtrl().SetXonXoff(true);
    termios t = pty.lineSettings();
    // The peer's line gets the start and stop characters that the XOFF write below relies on.
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    pty.setLineSettings(t);
    port.SetOpen(true);
    pty.write("\x13"); // XOFF: the device holds the line's output back
    // Keeps sending one byte until a 20 ms read comes back empty, which shows that output is now
    // being held back.
    ASSERT_TRUE(PumpUntil([&] {
        port.SendStr("x");
        return pty.read(1, 20).empty();
    }));
    port.SendStr(std::string(100, 'y'));
    port.SetOpen(false); // returns once the write timeout has passed
    EXPECT_FALSE(port.Open());
    // The trace names the port and reports that the held-back output was dropped at the close.
    EXPECT_NE(trace().find("COM18: output not written within "), std::string::npos) << trace();
    EXPECT_NE(trace().find(" ms of the close; dropped."), std::string::npos) << trace();
}

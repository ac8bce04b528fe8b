// The real kiovahub serving an LED sign and a serial card reader/encoder, each played by kiovasim
// as a process on its own line: a host's message shows on the sign, a host's track is written.
#include "../service/ServiceRun.h"
#include "KiovasimRun.h"
#include "ProgramRun.h"
#include "PumpUntil.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"

#include <QDate>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

// Each simulator is linked on its own COM number before the hub starts, and that number is what
// the seed's EncPort names, so the sign is driven on COM21 and the encoder on COM22.
TEST(SerialDevices, KiovahubShowsHostMessagesOnTheSignAndWritesCardsOnTheEncoder) {
    TestRoot root;
    KiovasimRun sign(root, {"sign", "--com", "21"});
    ASSERT_TRUE(sign.linked) << sign.err();
    KiovasimRun encoder(root, {"neuron", "--com", "22", "--delay", "50"});
    ASSERT_TRUE(encoder.linked) << encoder.err();

    const TestPort signPort = TestPort::ForListener();
    const TestPort encoderPort = TestPort::ForListener();
    // Each device gets a TCP port for its host and an EncPort for its serial line, both with
    // EncData=8 and EncParity=2; the trace check below expects Device1's model to show up as
    // "Model is Marquee".
    root.writeSeed("[Settings]\r\nDevices=2\r\n"
                   "[Device1]\r\nModel=8\r\nNiceName=Sign\r\n[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(signPort) +
                   "\r\nEncPort=21\r\nEncData=8\r\nEncParity=2\r\n"
                   "[Device2]\r\nModel=2\r\nNiceName=Encoder\r\n[Port2]\r\nType=tcp\r\nPort=" +
                   std::to_string(encoderPort) + "\r\nEncPort=22\r\nEncData=8\r\nEncParity=2\r\n");
    // The hub is started only after both lines are linked.
    ServiceRun hub(root.path());

    // The start-up's greeting, then the blank that clears it.
    EXPECT_EQ(sign.outUntil("kiovahub starting\n \n"), "kiovahub starting\n \n") << sign.err();

    // The 20 s allows for the hub's start-up before it listens; later connects to an already
    // listening hub take the default wait.
    auto host = ConnectWhenListening(signPort, 20000);
    ASSERT_TRUE(host) << hub.err() << root.read(kHubTrace);
    SendText(*host, "MSG=<Hello>!MSG=<Second line>!");
    // outUntil returns everything the sign has shown so far, so the greeting appears again ahead
    // of the two messages, one line per MSG.
    EXPECT_EQ(sign.outUntil("Second line\n"), "kiovahub starting\n \nHello\nSecond line\n") << sign.err();
    // Half a second of silence on the host's socket is taken as no answer at all.
    EXPECT_EQ(ReceiveFor(*host, 500), ""); // the sign road answers nothing
    // The sign simulator reports each refused frame on stderr with "rejected", so none here means
    // every frame the hub sent passed its checks.
    EXPECT_EQ(sign.err().find("rejected"), std::string::npos);

    auto cardHost = ConnectWhenListening(encoderPort);
    ASSERT_TRUE(cardHost);
    // The track is sent as it is, with no command word.
    SendText(*cardHost, ";1234567890?");
    EXPECT_EQ(ReceiveUntil(*cardHost, "\r\n", 10000), "SUCCESS\r\n") << root.read(kHubTrace) << encoder.err();
    // The simulator echoes the track it wrote, so the digits are checked at the device while the
    // trace must not hold them.
    EXPECT_EQ(encoder.outUntil("\n"), "WRITTEN 1234567890\n");

    hub.stop();
    ASSERT_TRUE(hub.waitForExit(10000));
    EXPECT_EQ(hub.exitCode(), 0) << hub.err();
    const std::string trace = root.read(kHubTrace);
    EXPECT_NE(trace.find("Model is Marquee"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Sending Hello"), std::string::npos);
    EXPECT_EQ(trace.find("***Exception"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("1234567890"), std::string::npos) << "track data in the trace";
}

TEST(SerialDevices, AStopDuringACardWriteWaitsForTheWriterAndEndsCleanly) {
    TestRoot root;
    // With "--write silent" the simulator takes the track and never answers, which keeps the hub's
    // worker waiting.
    KiovasimRun encoder(root, {"neuron", "--com", "25", "--write", "silent"});
    ASSERT_TRUE(encoder.linked) << encoder.err();
    const TestPort port = TestPort::ForListener();
    root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=2\r\nNiceName=Encoder\r\n"
                   "[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) + "\r\nEncPort=25\r\nEncData=8\r\nEncParity=2\r\n");
    ServiceRun hub(root.path());

    auto host = ConnectWhenListening(port, 20000);
    ASSERT_TRUE(host) << hub.err() << root.read(kHubTrace);
    SendText(*host, ";1234567890?");
    // The writer has the track and will never answer: the worker is waiting for it when the stop comes.
    ASSERT_TRUE(WaitForFileText(root.at(kHubTrace), "Encoding track 2: ")) << root.read(kHubTrace);
    hub.stop();

    // The engine ends only after its worker: the host has its answer, and the program ended cleanly.
    EXPECT_EQ(ReceiveUntil(*host, "\r\n", 40000), "FAILED\r\n") << root.read(kHubTrace);
    ASSERT_TRUE(hub.waitForExit(40000)) << root.read(kHubTrace);
    EXPECT_EQ(hub.exitCode(), 0) << hub.err() << root.read(kHubTrace);
    const std::string trace = root.read(kHubTrace);
    const size_t stop = trace.find("kiovahub terminating...");
    ASSERT_NE(stop, std::string::npos) << trace;
    EXPECT_GT(trace.find("Thread terminating.", stop), stop) << trace;
    EXPECT_EQ(trace.find("still running at the stop"), std::string::npos) << trace;
}

// A host that sends each ENCODE as soon as the one before is answered: the write before still ends
// its last steps after its reply, and the next waits for the device instead of being refused.
TEST(SerialDevices, EncodesSentRightAfterEachReplyAreAllWritten) {
    TestRoot root;
    // A 20 delay keeps each write short enough that the next ENCODE arrives while the one before
    // is still finishing.
    KiovasimRun encoder(root, {"neuron", "--com", "26", "--delay", "20"});
    ASSERT_TRUE(encoder.linked) << encoder.err();
    const TestPort port = TestPort::ForListener();
    root.writeSeed(
        "[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n[Device1]\r\nModel=2\r\nNiceName=Encoder\r\n"
        "ATMKey=4929117703815562\r\n[Port1]\r\nType=tcp\r\nPort=" +
        std::to_string(port) + "\r\nEncPort=26\r\nEncData=8\r\nEncParity=2\r\n");
    ServiceRun hub(root.path());

    auto host = ConnectWhenListening(port, 20000);
    ASSERT_TRUE(host) << hub.err() << root.read(kHubTrace);
    // DATE must be today's date in yyyy-MM-dd form, the same format the ENCODE request carries.
    const std::string today = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    constexpr int kTickets = 5;
    // Each ENCODE is sent only after the one before has its SUCCESS, with payment numbers 420100
    // to 420104.
    for (int i = 0; i < kTickets; ++i) {
        SendText(*host,
                 "ENCODE PAYMENT_NBR=<" + std::to_string(420100 + i) + ">AMOUNT=<5.00>DATE=<" + today + ">!");
        ASSERT_EQ(ReceiveUntil(*host, "\r\n", 35000), "SUCCESS\r\n")
            << "ticket " << i << root.read(kHubTrace);
    }
    // The simulator prints one line per card it writes, so five lines are read and each "WRITTEN "
    // in them is counted.
    const std::string written = encoder.outLines(kTickets);
    int cards = 0;
    // The search restarts one byte past each match, so every "WRITTEN " is counted exactly once.
    for (std::size_t at = written.find("WRITTEN "); at != std::string::npos;
         at = written.find("WRITTEN ", at + 1))
        ++cards;
    EXPECT_EQ(cards, kTickets) << written;
    hub.stop();
    ASSERT_TRUE(hub.waitForExit(40000)) << root.read(kHubTrace);
    EXPECT_EQ(hub.exitCode(), 0) << hub.err();
    // No "Device busy." in the trace means no ENCODE was refused because the write before still
    // held the device.
    EXPECT_EQ(root.read(kHubTrace).find("Device busy."), std::string::npos) << root.read(kHubTrace);
}

namespace {

// Writes raw bytes to the line kiovasim made, as the engine would.
void writeLine(const std::string& path, const std::string& bytes) {
    // O_NOCTTY keeps the line from becoming this process's controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    // cfmakeraw turns off the terminal's processing, so control bytes and line ends reach the
    // simulator exactly as given.
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    // tcdrain below holds the close until every byte has been sent.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::tcdrain(fd);
    ::close(fd);
}

// A frame for sign address 00 showing text in file A; with digits empty the correct checksum is
// computed, otherwise the given digits replace it.
std::string signText(const std::string& text, const std::string& digits = "") {
    const std::string data = std::string("A\x1B"
                                         "0b") +
                             text;
    // The sum covers the 0x02 before the text, the command 'A', the 0x03 after it, and each byte
    // of data.
    unsigned sum = 0x02u + 'A' + 0x03u;
    for (char c : data)
        sum += static_cast<unsigned char>(c);
    char want[8];
    // Only the low 16 bits are kept, as four uppercase hex digits: a sum of 0x1234A gives "234A".
    std::snprintf(want, sizeof want, "%04X", sum & 0xFFFFu);
    return std::string("\x01Z00\x02") + "A" + data + "\x03" + (digits.empty() ? want : digits) + "\x04";
}

} // namespace

TEST(SerialDevices, SignSimulatorShowsGoodFramesAndRejectsBadOnes) {
    TestRoot root;
    KiovasimRun sign(root, {"sign", "--com", "23"});
    ASSERT_TRUE(sign.linked) << sign.err();
    // A checksum of "0000" stands in place of the computed one.
    const std::string bad = signText("wrong sum", "0000");
    std::string elsewhere = signText("not for us");
    // The frame is "\x01Z00\x02…", so index 3 is the second digit of the address.
    elsewhere[3] = '1'; // address 01
    // Frames in this order: 4 junk bytes, a bad checksum, the wrong address, "good", a memory
    // configuration frame, "too long", then "ok", so each refusal comes between frames that must
    // still be shown.
    writeLine(root.at("/dev/kiovahub/COM23"), "junk" + bad + elsewhere + signText("good") +
                                                  std::string("\x01Z00\x02"
                                                              "E$AAU0008FF00\x03"
                                                              "02F9\x04") +
                                                  signText("too long") + signText("ok"));
    // Only "good" and "ok" are shown: every other frame is refused, and "too long" is checked
    // against the memory the configuration frame set.
    EXPECT_EQ(sign.outUntil("ok\n", 5000), "good\nok\n");
    // errUntil waits for the last refusal, so the earlier ones are already in err.
    const std::string err = sign.errUntil("does not fit file A");
    // The 4 bytes are "junk".
    EXPECT_NE(err.find("rejected: 4 bytes before a frame"), std::string::npos) << err;
    EXPECT_NE(err.find("rejected: checksum 0000"), std::string::npos) << err;
    EXPECT_NE(err.find("rejected: sign address 01"), std::string::npos) << err;
    EXPECT_NE(err.find("memory configured: text file A of 8 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("does not fit file A"), std::string::npos) << err;

    // A second simulator on its own line, COM24, checks what --strict does with a bad frame.
    KiovasimRun strict(root, {"sign", "--com", "24", "--strict"});
    ASSERT_TRUE(strict.linked) << strict.err();
    writeLine(root.at("/dev/kiovahub/COM24"), bad);
    // With --strict one bad frame ends the simulator, and its exit code must be 3.
    ASSERT_TRUE(strict.process.waitForFinished(5000));
    EXPECT_EQ(strict.process.exitCode(), 3);
}

// A READ on the serial card reader/encoder: a licence swiped, then a customer whose read the device
// cancels, who gets "EOF" and not the earlier customer's licence.
TEST(SerialDevices, KiovahubReadsLicencesOnTheEncoderAndNeverAnswersWithTheCustomerBefore) {
    TestRoot root;
    const std::string track1 = "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?";
    const TestPort port = TestPort::ForListener();
    root.writeSeed("[Settings]\r\nDevices=1\r\n"
                   "[Device1]\r\nModel=2\r\nNiceName=Encoder\r\n[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) + "\r\nEncPort=25\r\nEncData=8\r\nEncParity=2\r\n");
    // A single hub serves both customers on COM25, and each simulator links that line in turn.
    ServiceRun hub(root.path());
    {
        // The block's end destroys the simulator and frees COM25 for the next one.
        KiovasimRun swiped(root, {"neuron", "--com", "25", "--delay", "50", "--track1",
                                  QString::fromStdString(track1), "--track2", ";6360151234567=140519800315?",
                                  "--track3", ""});
        ASSERT_TRUE(swiped.linked) << swiped.err();
        auto host = ConnectWhenListening(port, 20000);
        ASSERT_TRUE(host) << hub.err() << root.read(kHubTrace);
        SendText(*host, "READ\r\n");
        const std::string fields = ReceiveUntil(*host, "EOF\r\n", 20000);
        EXPECT_NE(fields.find("Last Name=DOE\r\n"), std::string::npos) << fields << root.read(kHubTrace);
        EXPECT_NE(fields.find("License Number=1234567\r\n"), std::string::npos) << fields;
        EXPECT_EQ(swiped.outUntil("READ CRG111\n"), "READ CRG111\n") << swiped.err();
        // The request's worker has let the device go.
        PumpUntil([&] { return root.read(kHubTrace).find("Thread terminating.") != std::string::npos; },
                  10000);
        ASSERT_NE(root.read(kHubTrace).find("Thread terminating."), std::string::npos)
            << root.read(kHubTrace);
    }
    {
        KiovasimRun cancelled(root, {"neuron", "--com", "25", "--delay", "50", "--read", "cancel"});
        ASSERT_TRUE(cancelled.linked) << cancelled.err();
        auto host = ConnectWhenListening(port);
        ASSERT_TRUE(host);
        SendText(*host, "READ\r\n");
        // The whole reply is exactly "EOF\r\n", so no field from the first customer's read can
        // appear in it.
        EXPECT_EQ(ReceiveUntil(*host, "EOF\r\n", 20000), "EOF\r\n") << root.read(kHubTrace);
        EXPECT_EQ(cancelled.outUntil("READ CANCELLED CRG111\n"), "READ CANCELLED CRG111\n")
            << cancelled.err() << root.read(kHubTrace);
    }

    hub.stop();
    ASSERT_TRUE(hub.waitForExit(10000));
    EXPECT_EQ(hub.exitCode(), 0) << hub.err();
    const std::string trace = root.read(kHubTrace);
    EXPECT_NE(trace.find("Reader is Neuron"), std::string::npos) << trace;
    // The licence fields were sent to the host, but they must not appear in the trace.
    EXPECT_EQ(trace.find("DOE$JOHN"), std::string::npos) << "track data in the trace";
    EXPECT_EQ(trace.find("1234567"), std::string::npos) << "track data in the trace";
}

// A line break read off a card on the serial reader stays inside its field: it never makes a field
// of its own.
TEST(SerialDevices, LineBreakInATrackOfTheSerialReaderNeverMakesAFieldOfItsOwn) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed("[Settings]\r\nDevices=1\r\n"
                   "[Device1]\r\nModel=2\r\nNiceName=Encoder\r\n[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) + "\r\nEncPort=26\r\nEncData=8\r\nEncParity=2\r\n");
    ServiceRun hub(root.path());
    {
        // Track 1 has a carriage return in the name, followed by text shaped like a field line.
        KiovasimRun swiped(root, {"neuron", "--com", "26", "--delay", "50", "--track1",
                                  "%TXAUSTIN^DOE$JOHN\rLicense Number=FORGED$Q^123 MAIN ST^?", "--track2",
                                  ";6360151234567=140519800315?", "--track3", ""});
        ASSERT_TRUE(swiped.linked) << swiped.err();
        auto host = ConnectWhenListening(port, 20000);
        ASSERT_TRUE(host) << hub.err() << root.read(kHubTrace);
        SendText(*host, "READ\r\n");
        const std::string fields = ReceiveUntil(*host, "EOF\r\n", 20000);
        // The break stays inside First Name, and the text after it follows on that line.
        EXPECT_NE(fields.find("\r\nFirst Name=JOHN License Number=FORGED\r\n"), std::string::npos)
            << fields << root.read(kHubTrace);
        EXPECT_EQ(fields.find("\nLicense Number=FORGED"), std::string::npos) << fields;
        // The licence number parsed from track 2 is still given as its own field.
        EXPECT_NE(fields.find("\r\nLicense Number=1234567\r\n"), std::string::npos) << fields;
        // Waits for the worker to let the device go before the block's end destroys the simulator.
        PumpUntil([&] { return root.read(kHubTrace).find("Thread terminating.") != std::string::npos; },
                  10000);
    }
    hub.stop();
    ASSERT_TRUE(hub.waitForExit(10000));
    EXPECT_EQ(hub.exitCode(), 0) << hub.err();
}

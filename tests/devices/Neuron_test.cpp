// The serial card reader/encoder against a pseudo-terminal on which the test plays the device, byte
// for byte; and once against kiovasim's neuron mode.
#include "NeuronPeer.h"
#include "devices/Neuron.h"

#include "CaseName.h"
#include "TestRoot.h"
#include "support/TraceStuff.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace neuron;

// The peer links its pseudo-terminal as COM4 and SetUp gives the device's port the same number, so
// the engine opens the line the test plays.
constexpr int kNeuronCom = 4;

// Members are built in declaration order, so root exists before line makes its COM link under it,
// and dev, declared last, is destroyed before the pseudo-terminal closes.
class NeuronTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTrace(Locations::TraceFile("neuron.txt"), "");
        // Setting the port does not open it: the line opens only when an operation starts, as the
        // first test checks.
        dev.CommPort->SetPort(kNeuronCom);
    }
    // The trace is read back so tests can look for messages, or make sure track data is absent.
    std::string trace() const { return root.read("/var/log/kiovahub/neuron.txt"); }

    // Leaves the exchange at the point where the device's reply frame is due: the engine has
    // acknowledged the device's ENQ.
    void readExchange(const std::string& command) { PlayReadUpToReply(line, command); }
    // Plays the set-up frames CHMF and CIS000, then checks the CWC write frame. cwcAtOnce picks
    // whether the device answers the second set-up with ACK EOT or with a reply frame followed by
    // ENQ.
    void encodeExchange(const std::string& cwcText, bool cwcAtOnce) {
        PlayEncodeUpToReply(line, cwcText, cwcAtOnce);
    }

    // Returns false if Encoding() still holds after 3000 ms of pumping, so callers ASSERT on it
    // rather than read a pending result.
    bool waitOutcome() {
        return PumpUntil([&] { return !dev.Encoding(); }, 3000);
    }

    TestRoot root;
    SerialPeer line{kNeuronCom};
    TNeuron dev;
};

} // namespace

// Worked example: 'C'^'H' = 0x0B, ^'M' = 0x46, ^'F' = 0x00, ^ETX = 0x03. An empty input gives
// zero.
TEST(NeuronLrc, IsTheExclusiveOrOfTheBytes) {
    EXPECT_EQ(TNeuron::NeuronLrc("CRG010\x03"), '\x64');
    EXPECT_EQ(TNeuron::NeuronLrc("CHMF\x03"), '\x03');
    EXPECT_EQ(TNeuron::NeuronLrc(""), '\0');
}

// Encoding() is true from the moment the read starts until its reply is handled.
TEST_F(NeuronTest, ReadTrack2ExchangeGivesTrack2WithoutTheFrameEnd) {
    EXPECT_FALSE(dev.CommPort->Open());
    dev.ReadTrack2();
    EXPECT_TRUE(dev.CommPort->Open());
    EXPECT_TRUE(dev.Encoding());
    ASSERT_EQ(line.read(1), s(ENQ));
    line.write(s(ACK));
    // The command frame, byte for byte.
    EXPECT_EQ(line.read(9), std::string("\x02\x43\x52\x47\x30\x31\x30\x03\x64", 9));
    line.write(s(ACK));
    ASSERT_EQ(line.read(1), s(EOT));
    line.write(s(ENQ));
    ASSERT_EQ(line.read(1), s(ACK));
    EXPECT_TRUE(dev.Encoding());

    // Each field is separated by US and starts with a status letter. Only the second field, track
    // 2, has 'O' and carries data. The others are 'N', so tracks 1 and 3 stay empty.
    line.write(Frame("CRGN" + s(US) + "O6011000990139424=2512" + s(US) + "N"));
    // A complete reply frame is answered with ACK then EOT.
    EXPECT_EQ(line.read(2), AckEot);
    ASSERT_TRUE(waitOutcome());
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Success);
    EXPECT_EQ(dev.Track2(), "6011000990139424=2512");
    EXPECT_EQ(dev.Track1(), "");
    EXPECT_EQ(dev.Track3(), "");
    // No retry or further frame follows a successful read.
    EXPECT_EQ(line.readFor(100), ""); // nothing more from the engine

    dev.CloseDevice();
    EXPECT_FALSE(dev.CommPort->Open());
}

// The last field of a reply ends at the frame's ETX: neither the ETX nor the check byte is track data.
TEST_F(NeuronTest, ReadTrack123WithoutTrack2FailsButKeepsTracks1And3) {
    dev.ReadTrack123();
    readExchange("CRG111");
    line.write(Frame("CRGO%B1234^DOE/J^25?" + s(US) + "E" + s(US) + "O;0123=4567?"));
    EXPECT_EQ(line.read(2), AckEot);
    ASSERT_TRUE(waitOutcome());
    // Tracks 1 and 3 have status 'O', but track 2's 'E' alone makes the result Failed.
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Failed);
    EXPECT_EQ(dev.Track2(), "");
    EXPECT_EQ(dev.Track1(), "%B1234^DOE/J^25?");
    EXPECT_EQ(dev.Track3(), ";0123=4567?");
    // One set of tracks, whichever type they are read through.
    TEncoder& base = dev;
    EXPECT_EQ(base.Track1(), "%B1234^DOE/J^25?");
    EXPECT_EQ(base.Track2(), "");
    EXPECT_EQ(base.Track3(), ";0123=4567?");
}

// A read that ends without a card reports no tracks, never those of the customer before.
TEST_F(NeuronTest, EveryOperationStartsWithoutTheTracksOfTheOneBefore) {
    // This first read fills all three tracks, so the checks below can show them being cleared.
    dev.ReadTrack123();
    readExchange("CRG111");
    line.write(Frame("CRGO%B1234^DOE/J^25?" + s(US) + "O6011=2512" + s(US) + "O;0123=4567?"));
    EXPECT_EQ(line.read(2), AckEot);
    ASSERT_TRUE(waitOutcome());
    ASSERT_EQ(dev.Track1(), "%B1234^DOE/J^25?");

    // The next read is cancelled by the device.
    dev.ReadTrack123();
    TEncoder& base = dev;
    // The tracks are already empty when the next read starts, before any byte is exchanged.
    EXPECT_EQ(base.Track1(), "");
    EXPECT_EQ(base.Track2(), "");
    EXPECT_EQ(base.Track3(), "");
    readExchange("CRG111");
    // A lone CAN from the device ends the read as Failed, and it is still answered with ACK EOT.
    line.write(s(CAN));
    EXPECT_EQ(line.read(2), AckEot);
    ASSERT_TRUE(waitOutcome());
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Failed);
    EXPECT_EQ(base.Track1(), "");
    EXPECT_EQ(base.Track2(), "");
    EXPECT_EQ(base.Track3(), "");
    dev.CloseDevice();

    // An encode keeps only the image it is to write.
    dev.ReadTrack123();
    readExchange("CRG111");
    line.write(Frame("CRGO%B1234^DOE/J^25?" + s(US) + "O6011=2512" + s(US) + "O;0123=4567?"));
    EXPECT_EQ(line.read(2), AckEot);
    ASSERT_TRUE(waitOutcome());
    dev.CloseDevice();
    dev.SetTrack2(";5555?");
    dev.EncodeTrack2();
    // EncodeTrack2 drops tracks 1 and 3 and keeps only the image that SetTrack2 gave.
    EXPECT_EQ(base.Track1(), "");
    EXPECT_EQ(base.Track2(), ";5555?");
    EXPECT_EQ(base.Track3(), "");
    dev.CloseDevice();
}

TEST_F(NeuronTest, ReplySplitOverChunksIsAnsweredOnceAfterItsEnd) {
    dev.ReadTrack2();
    readExchange("CRG010");
    const std::string reply = Frame("CRGN" + s(US) + "O12345=678" + s(US) + "N");
    // The frame arrives in pieces of 5, 8 and the remaining bytes. The engine stays silent until
    // the check byte arrives, then acknowledges once.
    line.write(reply.substr(0, 5));
    EXPECT_EQ(line.readFor(150), "");
    line.write(reply.substr(5, 8));
    EXPECT_EQ(line.readFor(150), "");
    EXPECT_TRUE(dev.Encoding());
    line.write(reply.substr(13));
    EXPECT_EQ(line.read(2), AckEot);
    ASSERT_TRUE(waitOutcome());
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Success);
    EXPECT_EQ(dev.Track2(), "12345=678");
    EXPECT_EQ(line.readFor(100), "");
}

TEST_F(NeuronTest, OneCharacterReplyLeavesTheOutcomeWaiting) {
    dev.ReadTrack2();
    readExchange("CRG010");
    // A reply of one ETX is acknowledged, but no outcome is decided from it. Encoding stays true
    // and the result stays Waiting.
    line.write(s(ETX));
    EXPECT_EQ(line.read(2), AckEot);
    PumpFor(100);
    EXPECT_TRUE(dev.Encoding());
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Waiting);
}

TEST_F(NeuronTest, LoneEotOrEnqIsAnsweredWithAckInEveryState) {
    using St = TNeuron::TDeviceState;
    // Each state must answer a lone EOT and a lone ENQ with ACK and stay as it was.
    auto poke = [&](St state) {
        for (char c : {EOT, ENQ}) {
            line.write(s(c));
            EXPECT_EQ(line.read(1), s(ACK)) << int(state);
            EXPECT_EQ(dev.DeviceState(), state);
        }
    };
    dev.SetTrack2("1234");
    // An encode is used because its first set-up command passes through WaitSetupAck,
    // WaitPacketAck and WaitEOT in turn, with the mode SetHoldTimeout.
    dev.EncodeTrack2();
    ASSERT_EQ(line.read(1), s(ENQ));
    poke(St::WaitSetupAck);
    line.write(s(ACK));
    ASSERT_EQ(line.read(Frame("CHMF").size()), Frame("CHMF"));
    poke(St::WaitPacketAck);
    line.write(s(ACK));
    ASSERT_EQ(line.read(1), s(EOT));
    poke(St::WaitEOT);
    EXPECT_EQ(dev.DeviceMode(), TNeuron::TDeviceMode::SetHoldTimeout);
    dev.CloseDevice();

    dev.ReadTrack2();
    readExchange("CRG010");
    // After the read's handshake, the engine waits in WaitInput for the reply.
    poke(St::WaitInput);
}

TEST_F(NeuronTest, AckAmongOtherBytesCountsAndInputWithoutAckIsRefused) {
    dev.ReadTrack2();
    ASSERT_EQ(line.read(1), s(ENQ));
    // Input without an ACK is traced as unexpected and leaves the state in WaitSetupAck. An ACK
    // between other bytes below is still found.
    line.write("xy");
    EXPECT_EQ(line.readFor(200), "");
    EXPECT_EQ(dev.DeviceState(), TNeuron::TDeviceState::WaitSetupAck);
    EXPECT_NE(trace().find("Unexpected input from device."), std::string::npos) << trace();
    line.write("x" + s(ACK) + "y");
    EXPECT_EQ(line.read(Frame("CRG010").size()), Frame("CRG010"));
    EXPECT_EQ(dev.DeviceState(), TNeuron::TDeviceState::WaitPacketAck);
    EXPECT_TRUE(dev.Encoding());
}

namespace {

struct EncodeCase {
    const char* name;
    std::string track;   // what the caller writes into Track2
    std::string written; // the text between the US separators of "CWC"
    bool cwcAtOnce;
    std::string reply; // the device's answer to the write
    TMCPEncodeResult result;
};

// Gives gtest the case's name for failure output, instead of a dump of the structure's bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

// Each case runs on the NeuronTest fixture, with its own pseudo-terminal and device.
class NeuronEncodeTest : public NeuronTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(NeuronEncodeTest, WritesTheTrackAndReadsTheOutcome) {
    const EncodeCase& c = GetParam();
    dev.SetTrack2(c.track);
    dev.SetRetries(2);
    dev.EncodeTrack2();
    encodeExchange("CWC" + s(US) + c.written + s(US), c.cwcAtOnce);
    // An ASSERT failing inside the helper only returns from the helper, so the test must stop here
    // itself.
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_TRUE(dev.Encoding());
    line.write(c.reply);
    EXPECT_EQ(line.read(2), AckEot);
    ASSERT_TRUE(waitOutcome());
    EXPECT_EQ(dev.EncodeResult(), c.result);
    // Only written text of four or more characters is searched for, since an empty text or "?"
    // would match unrelated trace text.
    if (c.written.size() >= 4) {
        EXPECT_EQ(trace().find(c.written), std::string::npos) << "track data in the trace";
    }
}

// A leading ';' and trailing '?' are stripped from the track, a lone "?" is kept, and ";?" leaves
// nothing. After "CWC", 'O' gives Success and 'N' Failed. A CAN, a reply without STX, or a reply
// too short to hold a status all fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeuronEncodeTest,
    ::testing::Values(
        EncodeCase{"SentinelsRemoved", ";1234567890123456789012?", "1234567890123456789012", true,
                   Frame("CWC" + s(US) + "O"), TMCPEncodeResult::Success},
        EncodeCase{"AfterEnqWhenNoEot", ";98765?", "98765", false, Frame("CWC" + s(US) + "O"),
                   TMCPEncodeResult::Success},
        EncodeCase{"NoSentinels", "55501", "55501", true, Frame("CWC" + s(US) + "N"),
                   TMCPEncodeResult::Failed},
        EncodeCase{"OnlySentinels", ";?", "", true, Frame("CWC" + s(US) + "O"), TMCPEncodeResult::Success},
        EncodeCase{"OneCharacterKept", "?", "?", true, Frame("CWC" + s(US) + "O"), TMCPEncodeResult::Success},
        EncodeCase{"Cancelled", ";4444?", "4444", true, s(CAN), TMCPEncodeResult::Failed},
        EncodeCase{"ReplyWithoutStx", ";4444?", "4444", true, "CWC" + s(US) + "O" + s(ETX),
                   TMCPEncodeResult::Failed},
        // A short reply whose fifth byte after the STX is its check byte, 'O' by chance: no status.
        EncodeCase{"StatusWouldBeTheCheckByte", ";4444?", "4444", true, Frame("CWX"),
                   TMCPEncodeResult::Failed}),
    CaseName{});

TEST(NeuronFrames, ShortReplyCaseHasItsCheckByteInTheStatusPlace) {
    // Worked example: the frame is STX C W X ETX plus the check byte. 0x03^0x43 = 0x40, ^0x57 =
    // 0x17, ^0x58 = 0x4F, which is 'O'.
    const std::string f = Frame("CWX");
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[5], 'O');
}

// A CAN has ended the write as failed; a reply that comes after it does not turn it into success.
TEST_F(NeuronTest, OutcomeOnceDecidedStays) {
    dev.SetTrack2(";1111?");
    dev.EncodeTrack2();
    encodeExchange("CWC" + s(US) + "1111" + s(US), true);
    line.write(s(CAN));
    EXPECT_EQ(line.read(2), AckEot);
    ASSERT_TRUE(waitOutcome());
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Failed);
    // The late success frame is still acknowledged, but the Failed result does not change.
    line.write(Frame("CWC" + s(US) + "O"));
    EXPECT_EQ(line.read(2), AckEot);
    PumpFor(100);
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Failed);
}

TEST_F(NeuronTest, ReplyThatNeverEndsFailsOnceItOverrunsTheLimit) {
    dev.ReadTrack2();
    readExchange("CRG010");
    // The chunks hold no STX or ETX, so the reply never ends. The loop stops once the device gives
    // up, or after more than MaxReply bytes.
    const std::string chunk(4096, 'A');
    size_t sent = 0;
    while (sent <= TNeuron::MaxReply && dev.Encoding()) {
        line.write(chunk);
        sent += chunk.size();
        PumpFor(5);
    }
    ASSERT_TRUE(waitOutcome());
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Failed);
    // Shows the engine did not give up until the last chunk took the reply past MaxReply.
    EXPECT_GT(sent, TNeuron::MaxReply - chunk.size());
    EXPECT_NE(trace().find("without its end; dropped."), std::string::npos);
}

TEST_F(NeuronTest, SecondOperationFromAnotherThreadIsRefusedUntilTheFirstCloses) {
    dev.ReadTrack2();
    ASSERT_EQ(line.read(1), s(ENQ));

    std::string error;
    // The read on the test's thread holds the device. Another thread's encode is refused with
    // EEncoderError, and that thread's CloseDevice leaves the line open.
    std::thread other([&] {
        try {
            dev.SetTrack2(";1?");
            dev.EncodeTrack2();
        } catch (const EEncoderError& e) {
            error = e.what();
        }
        dev.CloseDevice(); // not its exchange: the line stays open
    });
    other.join();
    EXPECT_EQ(error, "Device busy.");
    EXPECT_TRUE(dev.CommPort->Open());
    // The refused request sent nothing on the line.
    EXPECT_EQ(line.readFor(100), "");

    // The first request goes on undisturbed.
    line.write(s(ACK));
    EXPECT_EQ(line.read(Frame("CRG010").size()), Frame("CRG010"));
    // Only the holder's CloseDevice closes the line and frees the device.
    dev.CloseDevice();
    EXPECT_FALSE(dev.CommPort->Open());

    // Once closed, another thread may start.
    std::atomic<bool> started{false};
    std::thread next([&] {
        dev.ReadTrack2();
        started = true;
    });
    next.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(line.read(1), s(ENQ));
}

// A request that takes the device first waits for the one that holds it, up to its own time.
TEST_F(NeuronTest, TakingTheDeviceWaitsForItsHolderToCloseUpToItsTime) {
    using namespace std::chrono_literals;
    dev.ReadTrack2();
    ASSERT_EQ(line.read(1), s(ENQ));
    // TakeDevice returns true at once for the thread that already holds the device.
    EXPECT_TRUE(dev.TakeDevice(std::chrono::steady_clock::now())); // the holder has it already

    bool took = true;
    std::string error;
    std::thread late([&] {
        // With a deadline 50 ms away and the holder not closing, TakeDevice gives false. The
        // encode that follows is still refused.
        took = dev.TakeDevice(std::chrono::steady_clock::now() + 50ms);
        try {
            dev.EncodeTrack2();
        } catch (const EEncoderError& e) {
            error = e.what();
        }
    });
    late.join();
    EXPECT_FALSE(took);
    EXPECT_EQ(error, "Device busy.");
    EXPECT_TRUE(dev.CommPort->Open());

    std::atomic<bool> taken{false};
    std::thread next([&] {
        // This thread waits, with up to 30 s, until the CloseDevice below frees the device.
        taken = dev.TakeDevice(std::chrono::steady_clock::now() + 30s);
        if (taken)
            dev.ReadTrack2();
    });
    dev.CloseDevice();
    next.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(line.read(1), s(ENQ));
    // The device is the waiter's now: a close from another thread leaves its line open.
    dev.CloseDevice();
    EXPECT_TRUE(dev.CommPort->Open());
}

TEST_F(NeuronTest, LineThatCannotOpenReachesTheCallerAndLeavesTheDeviceFree) {
    // No link exists for COM54, so opening throws ECiaComPort. The device must not stay held
    // afterwards, as the other thread's read shows.
    dev.CommPort->SetPort(kNeuronCom + 50);
    try {
        dev.ReadTrack2();
        FAIL() << "opened a missing line";
    } catch (const ECiaComPort& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open port '", 0), 0u) << e.what();
    }
    dev.CommPort->SetPort(kNeuronCom);
    std::thread next([&] { EXPECT_NO_THROW(dev.ReadTrack2()); });
    next.join();
    EXPECT_EQ(line.read(1), s(ENQ));
}

// kiovasim's neuron mode answers the same exchange: a three-track read and a write.
TEST(NeuronSimulator, ReadsAndWritesAgainstKiovasim) {
    TestRoot root;
    StartTrace(Locations::TraceFile("neuron.txt"), "");
    QProcess sim;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The simulator makes its COM9 link under this test's root.
    env.insert("KIOVAHUB_ROOT", QString::fromStdString(root.path()));
    sim.setProcessEnvironment(env);
    // The simulator answers with track 1 and track 2 and an empty track 3, after a delay of 50.
    sim.start(QString::fromStdString(BinDir() + "/kiovasim"),
              {"neuron", "--com", "9", "--delay", "50", "--track1", "%B42^X^1?", "--track2", "42=2512",
               "--track3", ""});
    ASSERT_TRUE(sim.waitForStarted(10000));
    ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(root.at("/dev/kiovahub/COM9")); }, 10000))
        << sim.readAllStandardError().toStdString();

    TNeuron dev;
    dev.CommPort->SetPort(9);
    dev.ReadTrack123();
    ASSERT_TRUE(PumpUntil([&] { return !dev.Encoding(); }, 5000)) << sim.readAllStandardError().toStdString();
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Success);
    EXPECT_EQ(dev.Track1(), "%B42^X^1?");
    EXPECT_EQ(dev.Track2(), "42=2512");
    EXPECT_EQ(dev.Track3(), "");
    dev.CloseDevice();

    dev.SetTrack2(";1234567?");
    dev.EncodeTrack2();
    ASSERT_TRUE(PumpUntil([&] { return !dev.Encoding(); }, 5000)) << sim.readAllStandardError().toStdString();
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Success);
    dev.CloseDevice();

    std::string out;
    PumpUntil(
        [&] {
            sim.waitForReadyRead(20);
            out += sim.readAllStandardOutput().toStdString();
            return out.find("WRITTEN") != std::string::npos;
        },
        3000);
    // The simulator prints each command it served. The written image arrives without the ';' and
    // '?' sentinels.
    EXPECT_EQ(out, "READ CRG111\nWRITTEN 1234567\n");
    sim.terminate();
    EXPECT_TRUE(sim.waitForFinished(5000));
}
